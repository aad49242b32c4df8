/*
 * Normalizes and checks the protocol's identifiers, codes and tokens.
 */
#include "contract/ids.h"

namespace corvantis::contract {

// For "abcd efgh-x" the kept characters are "ABCDEFGHX"; nine is at least eight, so "ABCD-EFGH" is
// returned.
std::string FormatUserCode(std::string_view code) {
  std::string kept;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += c;
  }
  if (kept.size() < 8) return kept;
  return kept.substr(0, 4) + "-" + kept.substr(4, 4);
}

std::string HostProfileID(std::string_view host_id) { return "host_" + std::string(host_id); }

bool ValidServiceID(std::string_view s) {
  if (s.size() < 8 || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidUserCode(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    // Unlike FormatUserCode, this takes no lower case and no dash: "ABCD-EFGH" fails on its length
    // of nine.
    if (kUserCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ValidRobloxUserID(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only the length in bytes is checked, not the characters.
bool ValidControlToken(std::string_view s) { return s.size() >= 32 && s.size() <= 128; }

}  // namespace corvantis::contract
