/*
 * Recognises place files by their first bytes, writes new place files under fresh random names and
 * serves the one built-in template. FormatOf is pure and looks only at a bounded prefix. Write
 * draws 8 hex digits per attempt and hands each candidate path to base::WriteNewFile, retrying
 * only when that name is taken. TemplateNamed returns a view of a static XML text, so its Bytes
 * need no owner.
 */
#include "places/places.h"

#include "base/fs.h"
#include "rnd/rnd.h"

namespace corvantis::places {
namespace {

// Names tried before giving up; with 32 random bits a second one is already rare.
constexpr int kNameAttempts = 8;

// Matches the C-locale white space plus byte 0xA0, testing one byte at a time with no multi-byte
// decoding.
bool isSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xA0; }

// An XML place: a grey anchored baseplate with a grid texture, and a spawn location on it.
constexpr std::string_view kBaseplate = R"(<roblox version="4">
  <Item class="Workspace" referent="RBX0">
    <Item class="Part" referent="RBX1">
      <Properties>
        <string name="Name">Baseplate</string>
        <bool name="Anchored">true</bool>
        <bool name="Locked">true</bool>
        <Color3uint8 name="Color3uint8">4284177243</Color3uint8>
        <Vector3 name="size">
          <X>2048</X>
          <Y>16</Y>
          <Z>2048</Z>
        </Vector3>
        <CoordinateFrame name="CFrame">
          <X>0</X>
          <Y>-8</Y>
          <Z>0</Z>
          <R00>1</R00>
          <R01>0</R01>
          <R02>0</R02>
          <R10>0</R10>
          <R11>1</R11>
          <R12>0</R12>
          <R20>0</R20>
          <R21>0</R21>
          <R22>1</R22>
        </CoordinateFrame>
        <token name="TopSurface">0</token>
        <token name="BottomSurface">0</token>
      </Properties>
      <Item class="Texture" referent="RBX2">
        <Properties>
          <string name="Name">Texture</string>
          <Content name="Texture">
            <url>rbxassetid://6372755229</url>
          </Content>
          <token name="Face">1</token>
          <float name="StudsPerTileU">8</float>
          <float name="StudsPerTileV">8</float>
          <float name="Transparency">0.8</float>
          <Color3 name="Color3">
            <R>0</R>
            <G>0</G>
            <B>0</B>
          </Color3>
        </Properties>
      </Item>
    </Item>
    <Item class="SpawnLocation" referent="RBX3">
      <Properties>
        <string name="Name">SpawnLocation</string>
        <bool name="Anchored">true</bool>
        <Vector3 name="size">
          <X>12</X>
          <Y>1</Y>
          <Z>12</Z>
        </Vector3>
        <CoordinateFrame name="CFrame">
          <X>0</X>
          <Y>0.5</Y>
          <Z>0</Z>
          <R00>1</R00>
          <R01>0</R01>
          <R02>0</R02>
          <R10>0</R10>
          <R11>1</R11>
          <R12>0</R12>
          <R20>0</R20>
          <R21>0</R21>
          <R22>1</R22>
        </CoordinateFrame>
        <int name="Duration">0</int>
        <token name="TopSurface">0</token>
        <token name="BottomSurface">0</token>
      </Properties>
    </Item>
  </Item>
</roblox>
)";

}  // namespace

Format FormatOf(std::string_view head) {
  // Only the first 64 bytes count, so the tag and the byte after it must end by byte 64: 56 spaces
  // plus "<roblox>" is XML, 57 spaces is not.
  head = head.substr(0, 64);
  // The binary signature must sit at byte 0, before any byte-order mark or white space is skipped.
  if (head.starts_with("<roblox!")) return Format(kBinary);
  // At most one byte-order mark is removed, so a second one leaves the head unrecognised.
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && isSpace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
  constexpr std::string_view kOpen = "<roblox";
  // The size test makes sure a byte follows "<roblox". That byte must be white space or ">", so
  // "<robloxian>" and a bare "<roblox" are rejected.
  if (head.size() > kOpen.size() && head.starts_with(kOpen)) {
    const auto next = static_cast<unsigned char>(head[kOpen.size()]);
    if (isSpace(next) || next == '>') return Format(kXML);
  }
  return Format();
}

namespace detail {

base::Result<Written> WriteWithDigits(const std::string& folder, std::string_view base, std::string_view format,
                                      std::string_view bytes, const std::function<std::string()>& digits) {
  // The folder is made before any name is tried, so a failure here returns before any file is
  // created.
  if (auto made = base::MakeDirsOwnerOnly(folder); !made) return base::Fail(made.error());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    Written w;
    // Each attempt draws new digits, e.g. base "Place", digits "0000000a" and format "rbxl" give
    // "Place-0000000a.rbxl".
    w.Name = std::string(base) + "-" + digits() + "." + std::string(format);
    w.Path = base::JoinPath(folder, w.Name);
    auto created = base::WriteNewFile(w.Path, bytes);
    if (created) return w;
    // Only a taken name is retried; any other error ends the write at once with that error.
    if (!created.error().Is(base::kFileExists)) return base::Fail(created.error());
  }
  // Reached only after kNameAttempts drawn names were all taken.
  return base::Fail("io_error", "places: no free file name for " + std::string(base) + " in " + folder);
}

}  // namespace detail

base::Result<Written> Write(const std::string& folder, std::string_view base, std::string_view format,
                            std::string_view bytes) {
  // rnd::Hex(4) yields 8 lower-case hex digits, two per byte.
  return detail::WriteWithDigits(folder, base, format, bytes, [] { return rnd::Hex(4); });
}

base::Result<Template> TemplateNamed(std::string_view name) {
  // The match is exact and case-sensitive, so "Baseplate" or "baseplate " fail.
  if (name != "baseplate") return base::Fail("places: unknown template");
  // Bytes views the static literal, so it stays valid for the whole program.
  return Template{"Baseplate", std::string(kXML), kBaseplate};
}

}  // namespace corvantis::places
