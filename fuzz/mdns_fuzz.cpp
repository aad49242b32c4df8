// The multicast DNS answer reader on any message: it reads within the message's bounds, ends
// on looping names, and finds nothing in a query (such as our own, looped back).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "rtc/mdns.h"

using namespace corvantis::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> message(data, size);
  (void)mdnsAnswers(message, "0b7c4d2e-5f6a-4e1b-8c3d-9a8b7c6d5e4f.local");
  auto any = mdnsAnswers(message, "a.local");
  if (any && size >= 12 && (data[2] & 0x80) == 0 && !any->empty()) std::abort();

  // The input as a name: a query we build reads back as a query with no answers.
  const std::string name(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
  if (auto q = mdnsQuery(name)) {
    auto back = mdnsAnswers(*q, name);
    if (!back || !back->empty()) std::abort();
  }
  return 0;
}
