#include "controller/inputs.h"

namespace corvantis::controller {

std::optional<api::Link> parseURL(const base::Value* v) {
  if (v == nullptr || !v->IsString()) return std::nullopt;
  auto link = api::Link::Parse(v->AsString());
  if (!link) return std::nullopt;
  return std::move(*link);
}

std::string origin(const api::Link& link) {
  std::string out = link.Scheme();
  out += "://";
  const std::string& host = link.Host();
  // libcurl writes an IPv6 address in brackets already.
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  if (const auto port = link.Port()) {
    const bool usual = (link.Scheme() == "https" && *port == 443) || (link.Scheme() == "http" && *port == 80);
    if (!usual) out += ":" + std::to_string(*port);
  }
  return out;
}

std::set<std::string> origins(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& entry : list) {
    auto link = api::Link::Parse(entry);
    if (!link || !*link || (*link)->Scheme() != "https" || (*link)->HasUser()) continue;
    out.insert(origin(**link));
  }
  return out;
}

bool inputAllowed(const api::Link& link, const std::set<std::string>& allowed) {
  return link.Scheme() == "https" && !link.HasUser() && allowed.contains(origin(link));
}

bool studioMayFetch(const api::Link& link, std::string_view domain) {
  if (link.Scheme() != "https" || link.HasUser() || (link.Port() && *link.Port() != 443)) return false;
  std::string_view host = link.Host();
  if (host.ends_with('.')) host.remove_suffix(1);
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace corvantis::controller
