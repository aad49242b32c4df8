/*
 * Turns each status from the host and each incoming link into a Reaction for the tray. GotStatus
 * compares the new state with the one kept in before, so notes fire on changes rather than on
 * steady states, and it stores the status that GotURL later consults. A link that arrives while no
 * status is kept waits in waitingURL and is replayed by the first status after Connected.
 * Disconnected drops the status so that links wait again. Flags such as owesConnected, toldMCPOff
 * and openPageForNextCode carry pending work from one status to the next.
 */
#include "summary/model.h"

#include "base/text.h"

namespace corvantis::summary {
namespace {

bool pairingWithCode(const state::State& s) { return s.Kind == state::kPairing && s.Code.has_value(); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path; nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more bytes: for "%4" at the end, i + 2 equals the size and the path is
    // rejected.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%63" gives 6*16+3 = 99, the byte 'c', so "/%63onnect" decodes to "/connect".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

bool IsConnectLink(std::string_view link) {
  // scheme ":" "//" authority path ["?" query] ["#" fragment]
  size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // The scheme compares case-blind, so "CORVANTIS:" passes, while the loop below still requires a
  // letter first.
  const std::string scheme = base::ToLowerASCII(link.substr(0, colon));
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  if (scheme != "corvantis") return false;
  std::string_view rest = link.substr(colon + 1);
  // Query and fragment are cut off before authority and path are read, so "?from=web" does not
  // change the match.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Any user info up to the last '@' is dropped before the host is compared.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A link with the right host but no slash after it has no path and is rejected.
  if (authority != "studio-host" || slash == std::string_view::npos) return false;
  auto path = unescape(rest.substr(slash));
  return path && *path == "/connect";
}

void Model::Connected() { firstSinceConnect_ = true; }

void Model::Disconnected() {
  status.reset();
  firstSinceConnect_ = true;
}

View Model::view() const {
  View v;
  v.phase = phase;
  v.status = status;
  return v;
}

Reaction Model::GotStatus(const control::Status& s) {
  Reaction r;
  const state::State& now = s.State;

  // 1. At most one notification.
  if (before && pairingWithCode(now) && !pairingWithCode(*before)) {
    // Both notes need a previous state, so the first status a new Model sees never notifies here;
    // the else keeps this step to one note.
    r.Note = Note{"Your code is " + DisplayCode(now.Code->UserCode),
                  "Check that the page in your browser shows this code, then approve."};
  } else if (before && before->Kind == state::kPaired && now.Kind == state::kUnpaired &&
             now.Why == state::kWhyRemoved) {
    r.Note = Note{"This PC was removed", "It was removed from your Corvantis account."};
  }

  // 2. and 3. The "Connected" notification once pairing has finished.
  if (before && before->Kind == state::kPairing && now.Kind == state::kPaired) owesConnected = true;
  // owesConnected is set on the step from pairing to paired and lasts until a paired status also
  // has an account or an online host; leaving paired drops it without a note.
  if (owesConnected) {
    if (now.Kind == state::kPaired && (s.Account.has_value() || now.Host.Kind == state::kOnline)) {
      owesConnected = false;
      const std::string who = s.Account ? Who(*s.Account) : "";
      // This note overwrites any note chosen in step 1.
      r.Note = Note{who.empty() ? "Connected" : "Connected as " + who, "Your agent can now work in Studio on this PC."};
    } else if (now.Kind != state::kPaired) {
      owesConnected = false;
    }
  }

  // 4. Studio's MCP server is off: once per episode.
  if (!s.Studio.MCPOff) {
    toldMCPOff = false;
  } else if (now.Kind == state::kPaired && now.Host.Kind == state::kOnline && !toldMCPOff && !r.Note) {
    // The MCP note yields to any note already set and leaves toldMCPOff false, so it comes with
    // the next status instead.
    toldMCPOff = true;
    r.Note = Note{"Turn on Studio's MCP server",
                  "Your agent can't use Studio until it is on. Open a place in Studio, then click MCP at the bottom "
                  "right to turn it on. Its dot turns green."};
  }

  // 5. An outdated app looks for an update at once.
  const auto outdated = [](const state::State& st) {
    return st.Kind == state::kPaired && st.Host.Kind == state::kOutdated;
  };
  // Only the step into outdated asks for a check; a repeated outdated status does not.
  r.CheckUpdate = outdated(now) && !(before && outdated(*before));

  // 6. Keep the status.
  status = s;
  // before is replaced only after every comparison above has used the old value.
  before = now;

  // 7. The approval page for a code asked for from the menu or the connect link.
  if (now.Kind == state::kPairing) {
    // A pairing status without a code keeps the request open for the status that brings one.
    if (openPageForNextCode && now.Code) {
      openPageForNextCode = false;
      r.OpenPage = now.Code->VerificationURL;
    }
  } else {
    openPageForNextCode = false;
  }

  // 8. A link that arrived before the first status.
  if (firstSinceConnect_) {
    firstSinceConnect_ = false;
    if (waitingURL) {
      // The link is copied before the reset because GotURL takes a view of the string, which would
      // otherwise point into the cleared optional.
      const std::string link = *waitingURL;
      waitingURL.reset();
      Reaction l = GotURL(link);
      // An approval page chosen in step 7 wins over the one from the replayed link.
      if (!r.OpenPage) r.OpenPage = l.OpenPage;
      r.AskPair = r.AskPair || l.AskPair;
      r.ShowMenu = r.ShowMenu || l.ShowMenu;
    }
  }

  // 9.
  r.Healthy = true;
  return r;
}

Reaction Model::GotURL(std::string_view link) {
  Reaction r;
  if (!IsConnectLink(link)) {
    r.ShowMenu = true;
    return r;
  }
  // With no status kept, before the first one or after Disconnected, the link is parked, replacing
  // any earlier one, and the reaction stays empty.
  if (!status) {
    waitingURL = std::string(link);
    return r;
  }
  const state::State& st = status->State;
  if (st.Kind == state::kPairing) {
    if (st.Code) r.OpenPage = st.Code->VerificationURL;
  } else if (st.Kind == state::kUnpaired) {
    // A new pairing drops the sentence of the last failed action; openPageForNextCode makes
    // GotStatus open the approval page once a code arrives.
    actionError.clear();
    openPageForNextCode = true;
    r.AskPair = true;
  } else if (st.Kind == state::kPaired) {
    r.ShowMenu = true;
  }
  return r;
}

}  // namespace corvantis::summary
