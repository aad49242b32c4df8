// Everything in the host that touches Roblox Studio goes through one Port, so that the
// controller, the daemon and the host link can be exercised against another Studio. Local is
// the real one: the StudioMCP client plus the launch functions. Also here: reading the open
// editors and an editor's identity, and whether Studio's MCP server is off for an account.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "studio/launch.h"
#include "studio/mcp.h"
#include "studio/tool_result.h"

namespace corvantis::studio {

// One open Studio editor, as list_roblox_studios reports it.
struct Open {
  std::string NativeID;  // Studio's id for the editor, the studio_id of every tool call
  std::string Mode;      // "edit" or "play"
  std::string File;      // the place file, may be empty
  std::string Name;      // may be empty; may end in " (placeId: <digits>)"

  bool operator==(const Open&) const = default;
};

// Who and what an editor has open.
struct Identity {
  std::string UserID;
  std::string PlaceID;
  std::string UniverseID;
  std::string CreatorID;
  std::string CreatorType;  // "User" or "Group"
  std::string Name;         // at most 200 characters

  bool operator==(const Identity&) const = default;
};

// Whether `s` is 1 to 20 ASCII digits, the form of Roblox ids.
bool DecimalID(std::string_view s);

inline constexpr std::string_view kNoEditors = "Studio did not return its open editors";
inline constexpr std::string_view kUnidentifiedEditor = "Studio returned an unidentified editor";

class Port {
 public:
  virtual ~Port() = default;
  // Calls a Studio tool; `limit` bounds the wait.
  virtual base::Result<ToolResult> Call(const base::Context& ctx, std::string_view tool, base::Value::Object args,
                                        std::chrono::milliseconds limit) = 0;
  // 1 when the launched Studio was closed, else 0.
  virtual int Close(const Launch& launch) = 0;
  // The identity of an editor; nothing when it cannot be identified. Fails only when Studio
  // cannot be reached or does not answer in time.
  virtual base::Result<std::optional<Identity>> Identify(const base::Context& ctx, std::string_view nativeID) = 0;
  virtual base::Status OpenFile(const std::string& path) = 0;
  virtual base::Status OpenPlace(std::string_view placeID, std::string_view universeID) = 0;
  virtual void Reconnect() = 0;
  // The open editors in Studio's order: a complete list or an error, never part of one.
  virtual base::Result<std::vector<Open>> Studios(const base::Context& ctx) = 0;
  // The tools Studio lists.
  virtual base::Result<std::vector<base::Value>> Tools(const base::Context& ctx) = 0;
};

// How long Local waits for Studio's answers.
struct LocalLimits {
  std::chrono::milliseconds list = std::chrono::seconds(20);      // the open editors
  std::chrono::milliseconds identify = std::chrono::seconds(20);  // one editor's identity
  std::chrono::milliseconds tools = std::chrono::seconds(30);     // the tool list
};

// The Port of this PC: the one StudioMCP client of the host and the launch functions.
class Local final : public Port {
 public:
  using Limits = LocalLimits;

  explicit Local(std::shared_ptr<MCP> mcp, Limits limits = {});

  base::Result<ToolResult> Call(const base::Context& ctx, std::string_view tool, base::Value::Object args,
                                std::chrono::milliseconds limit) override;
  int Close(const Launch& launch) override;
  base::Result<std::optional<Identity>> Identify(const base::Context& ctx, std::string_view nativeID) override;
  base::Status OpenFile(const std::string& path) override;
  base::Status OpenPlace(std::string_view placeID, std::string_view universeID) override;
  void Reconnect() override;
  base::Result<std::vector<Open>> Studios(const base::Context& ctx) override;
  base::Result<std::vector<base::Value>> Tools(const base::Context& ctx) override;

 private:
  std::shared_ptr<MCP> mcp_;
  const Limits limits_;
};

// Reads list_roblox_studios's answer into editors (kind rpc errors for a bad answer).
base::Result<std::vector<Open>> ReadEditors(const ToolResult& r);
// Reads an identity script's answer; nothing when it does not name a valid identity.
std::optional<Identity> ReadIdentity(const ToolResult& r);
// The Luau chunk that answers an editor's identity as JSON.
extern const std::string_view kIdentityScript;

// Whether Studio's MCP server is switched off for this Roblox account, read from Studio's
// settings under the local application data folder. Unknown is not off; never fails.
bool MCPServerOff(std::string_view robloxUserID);

struct MCPAccounts {
  int64_t On = 0;
  int64_t Off = 0;
};
// How many of the Roblox accounts with Studio settings on this PC have the MCP server on,
// and how many off (unknown ones are not counted).
MCPAccounts MCPServerAccounts();

// The switch of one account read from Studio's folder `robloxDir`.
enum class Switch { Unknown, On, Off };
Switch AccountSwitch(const std::string& robloxDir, std::string_view accountID);

}  // namespace corvantis::studio
