#!/bin/sh
# Installs the public MCP server that the StudioMCP client is checked against
# (tests/mcp: package.json and package-lock.json, installed exactly with `npm ci`).
# The check is skipped when this has not run. Exit codes: 0 installed, 1 npm failed
# (registry unreachable, say), 2 node or npm missing.
set -eu
cd "$(dirname "$0")/../tests/mcp"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "mcp-reference: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 2
  fi
done

if ! npm ci --no-audit --no-fund --loglevel=error >&2; then
  echo "mcp-reference: npm ci failed; is the npm registry reachable?" >&2
  exit 1
fi
echo "mcp-reference: installed in tests/mcp/node_modules" >&2
