/*
 * Tests format detection, collision-free writing and the built-in template. FormatOf runs against
 * a table of file heads. The Write tests use temporary folders, and they call WriteWithDigits with
 * scripted digits to force name collisions. The template test parses the template with a small
 * XMLReader into Node trees. It then compares each property as a "tag:text" string built by item
 * and property.
 */
#include "places/places.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "testing/temp_dir.h"

namespace corvantis::places {
namespace {

TEST(FormatOf, Table) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string head;
    std::string_view want;
  } cases[] = {
      {"<roblox!\x89\xff\r\n\x1a\n", kBinary},
      {"<roblox!", kBinary},
      {R"(<roblox version="4">)", kXML},
      {"<roblox>", kXML},
      {bom + "  <roblox ", kXML},
      {bom + "  <robloxy", ""},
      {bom + "  <roblox y", kXML},
      {"\t\n\v\f\r \xA0<roblox\n", kXML},
      {"<roblox", ""},             // nothing after the name
      {"<robloxian>", ""},
      {"<Roblox>", ""},            // the letter case matters
      {" <roblox!", ""},           // the binary signature has no white space before it
      {bom + "<roblox!", ""},
      {bom + bom + "<roblox>", ""},  // one byte-order mark only
      {"\xA0\xA0<roblox\t", kXML},
      {std::string(56, ' ') + "<roblox>", kXML},  // ends at byte 64
      {std::string(57, ' ') + "<roblox>", ""},    // the ">" is byte 65
      {"", ""},
      {"PK\x03\x04", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatOf(c.head), c.want) << base::Quote(c.head);
  }
}

// The error_code form means a missing or unreadable dir yields an empty list instead of throwing.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

TEST(Write, NewFilesGetDifferentRandomNames) {
  testing::TempDir tmp;
  const std::string folder = base::JoinPath(base::JoinPath(tmp.path(), "a"), "places");
  // Neither the folder nor its parent "a" exists yet, so Write must create both.
  auto first = Write(folder, "Baseplate", "rbxlx", "one");
  auto second = Write(folder, "Baseplate", "rbxlx", "two");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();

  const std::regex shape("Baseplate-[0-9a-f]{8}\\.rbxlx");
  EXPECT_TRUE(std::regex_match(first->Name, shape)) << first->Name;
  EXPECT_TRUE(std::regex_match(second->Name, shape)) << second->Name;
  // Two draws of 32 random bits rarely match, so equal names would point at a fixed digit source.
  EXPECT_NE(first->Name, second->Name);
  EXPECT_EQ(first->Path, base::JoinPath(folder, first->Name));
  EXPECT_EQ(base::ReadFile(first->Path).value_or(""), "one");
  EXPECT_EQ(base::ReadFile(second->Path).value_or(""), "two");
}

TEST(Write, NeverTouchesAnExistingFile) {
  testing::TempDir tmp;
  const std::string taken = base::JoinPath(tmp.path(), "Place-00000000.rbxl");
  ASSERT_TRUE(base::WriteFileAtomic(taken, "theirs").has_value());

  // A name in use is passed over for new digits.
  std::vector<std::string> digits = {"00000000", "0000000a"};
  size_t next = 0;
  // digits.at throws past the second draw, so the call must succeed with its second name once
  // "00000000" is found taken.
  auto w = detail::WriteWithDigits(tmp.path(), "Place", "rbxl", "ours", [&] { return digits.at(next++); });
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->Name, "Place-0000000a.rbxl");
  EXPECT_EQ(base::ReadFile(w->Path).value_or(""), "ours");
  EXPECT_EQ(base::ReadFile(taken).value_or(""), "theirs");

  // When every name drawn is taken, the write fails and removes nothing.
  int draws = 0;
  // Always drawing the taken name makes every attempt fail.
  auto none = detail::WriteWithDigits(tmp.path(), "Place", "rbxl", "ours", [&] {
    ++draws;
    return std::string("00000000");
  });
  EXPECT_FALSE(none.has_value());
  EXPECT_GT(draws, 1);
  // The bounds leave the exact attempt count to the code; with kNameAttempts at 8 it draws 8
  // times.
  EXPECT_LE(draws, 16);
  EXPECT_EQ(base::ReadFile(taken).value_or(""), "theirs");
  // Only the existing file and the first call's file remain, so the failed call created nothing.
  EXPECT_THAT(filesIn(tmp.path()), ::testing::UnorderedElementsAre("Place-00000000.rbxl", "Place-0000000a.rbxl"));
}

TEST(Write, AFolderThatCannotBeMadeLeavesNothing) {
  testing::TempDir tmp;
  const std::string file = base::JoinPath(tmp.path(), "not-a-folder");
  ASSERT_TRUE(base::WriteFileAtomic(file, "x").has_value());
  // A folder path that is a file and one below a file must both fail.
  for (const std::string& folder : {file, base::JoinPath(file, "places")}) {
    auto w = Write(folder, "Baseplate", "rbxlx", "bytes");
    EXPECT_FALSE(w.has_value()) << folder;
  }
  // Nothing new appears, and the file keeps its content.
  EXPECT_THAT(filesIn(tmp.path()), ::testing::UnorderedElementsAre("not-a-folder"));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "x");
}

TEST(TemplateNamed, UnknownNamesFail) {
  // Empty, a different letter case, another name and a trailing blank all fail.
  for (const char* name : {"", "Baseplate", "flat", "baseplate "}) {
    auto t = TemplateNamed(name);
    ASSERT_FALSE(t.has_value()) << name;
    EXPECT_EQ(t.error().message(), "places: unknown template");
  }
}

// Just enough XML for the template: elements, double-quoted attributes and text.
struct Node {
  // tag is the element name and attrs hold attribute values by name. text collects the character
  // data between child elements, concatenated and untrimmed.
  std::string tag;
  std::map<std::string, std::string> attrs;
  std::string text;
  std::vector<Node> children;

  // Child elements with this tag and, when given, this attribute value.
  std::vector<const Node*> all(std::string_view t, std::string_view attr = "", std::string_view value = "") const {
    std::vector<const Node*> out;
    for (const Node& c : children) {
      if (c.tag != t) continue;
      // With attr given, a child that lacks it or holds another value is skipped; an empty attr
      // matches any child.
      if (!attr.empty() && (!c.attrs.contains(std::string(attr)) || c.attrs.at(std::string(attr)) != value)) continue;
      out.push_back(&c);
    }
    return out;
  }
};

// A recursive-descent reader over a view. pos_ is the single cursor, each helper moves it past
// what it accepts, and any mismatch returns nullopt. It handles no declarations, comments,
// entities or single-quoted values.
class XMLReader {
 public:
  explicit XMLReader(std::string_view s) : s_(s) {}
  std::optional<Node> Document() {
    auto root = element();
    skipSpace();
    // Only white space may follow the root; any other trailing content makes the document fail.
    if (!root || pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  std::optional<Node> element() {
    skipSpace();
    Node n;
    // A tag needs at least one name character, so "<" followed by "/", "!" or "?" fails here.
    if (!eat('<') || (n.tag = name()).empty()) return std::nullopt;
    for (;;) {
      skipSpace();
      if (eat('>')) break;
      // "/>" ends a self-closing element with no text or children.
      if (eat('/')) return eat('>') ? std::optional(n) : std::nullopt;
      std::string key = name();
      // Attributes must be name="value" with no blanks around "="; the value runs to the next
      // double quote, unescaped.
      if (key.empty() || !eat('=') || !eat('"')) return std::nullopt;
      const size_t end = s_.find('"', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      n.attrs[key] = std::string(s_.substr(pos_, end - pos_));
      pos_ = end + 1;
    }
    for (;;) {
      const size_t lt = s_.find('<', pos_);
      // With no "<" left, the element is never closed.
      if (lt == std::string_view::npos) return std::nullopt;
      n.text += s_.substr(pos_, lt - pos_);
      pos_ = lt;
      // A closing tag must repeat this element's name exactly, e.g. "<X>2048</Y>" fails.
      if (s_.substr(pos_).starts_with("</")) {
        pos_ += 2;
        if (name() != n.tag || !eat('>')) return std::nullopt;
        return n;
      }
      // Any other "<" starts a child, read recursively, which leaves pos_ after the child's
      // closing tag.
      auto child = element();
      if (!child) return std::nullopt;
      n.children.push_back(std::move(*child));
    }
  }
  std::string name() {
    const size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  bool eat(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

// The one Item below `parent` of this class, checked for its referent.
const Node& item(const Node& parent, std::string_view cls, std::string_view referent) {
  const auto found = parent.all("Item", "class", cls);
  EXPECT_EQ(found.size(), 1u) << cls;
  // A static empty Node gives a reference to return after a failed EXPECT, so the caller's later
  // checks fail instead of crashing.
  static const Node none;
  if (found.size() != 1) return none;
  // A missing referent compares as empty.
  EXPECT_EQ(found[0]->attrs.count("referent") ? found[0]->attrs.at("referent") : "", referent) << cls;
  return *found[0];
}

// A property: its type (the tag) and its text, or its parts' texts joined with spaces.
std::string property(const Node& it, std::string_view name) {
  const auto props = it.all("Properties");
  // Exactly one Properties child is expected; anything else gives a marker that no expectation
  // matches.
  if (props.size() != 1) return "<no properties>";
  for (const Node& p : props[0]->children) {
    if (p.attrs.count("name") == 0 || p.attrs.at("name") != name) continue;
    std::string out = p.tag + ":";
    // A leaf property yields "tag:text", e.g. "bool:true". A composite one yields "tag:" plus "
    // part=text" per child, e.g. "Vector3: X=2048 Y=16 Z=2048".
    if (p.children.empty()) return out + std::string(base::TrimSpace(p.text));
    for (const Node& part : p.children) out += " " + part.tag + "=" + std::string(base::TrimSpace(part.text));
    return out;
  }
  // The marker names the missing property in the failure message.
  return "<" + std::string(name) + " missing>";
}

TEST(TemplateNamed, BaseplateIsAnXMLPlace) {
  auto t = TemplateNamed("baseplate");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Base, "Baseplate");
  EXPECT_EQ(t->Format, kXML);
  // FormatOf itself must recognise the template, not just its rbxlx label.
  EXPECT_EQ(FormatOf(t->Bytes), kXML);
  EXPECT_GT(t->Bytes.size(), 1500u);
  EXPECT_LT(t->Bytes.size(), 2500u);
  // The final newline is asserted so the next step can drop it and Split yields no empty last
  // line.
  ASSERT_TRUE(t->Bytes.ends_with("</roblox>\n"));

  // Two blanks per level: each line is indented by twice the elements open before it.
  int depth = 0;
  for (std::string_view line : base::Split(t->Bytes.substr(0, t->Bytes.size() - 1), '\n')) {
    const size_t indent = line.find_first_not_of(' ');
    const std::string_view body = line.substr(indent);
    const bool closes = body.starts_with("</");
    // A line opens a level only when it neither starts with a closing tag, holds one nor
    // self-closes. So "<X>2048</X>" keeps the depth, "<Properties>" raises it, and "</Properties>"
    // is checked one level lower.
    const bool opens = !closes && body.find("</") == std::string_view::npos && !body.ends_with("/>");
    EXPECT_EQ(indent, static_cast<size_t>(2 * (closes ? depth - 1 : depth))) << line;
    depth += opens ? 1 : closes ? -1 : 0;
  }
  // Back at zero means every opened element was closed.
  EXPECT_EQ(depth, 0);

  auto doc = XMLReader(t->Bytes).Document();
  ASSERT_TRUE(doc.has_value()) << "not well-formed";
  EXPECT_EQ(doc->tag, "roblox");
  EXPECT_EQ(doc->attrs, (std::map<std::string, std::string>{{"version", "4"}}));
  // Only Workspace sits under the root.
  ASSERT_EQ(doc->children.size(), 1u);
  const Node& workspace = item(*doc, "Workspace", "RBX0");
  // Workspace holds the Part and the SpawnLocation; the Texture sits one level down, inside the
  // Part.
  EXPECT_EQ(workspace.all("Item").size(), 2u);

  // The rotation of both CFrames is the identity, written as property() joins it.
  const std::string identity = " R00=1 R01=0 R02=0 R10=0 R11=1 R12=0 R20=0 R21=0 R22=1";
  const Node& part = item(workspace, "Part", "RBX1");
  const Node& texture = item(part, "Texture", "RBX2");
  const Node& spawn = item(workspace, "SpawnLocation", "RBX3");
  const struct {
    const Node* it;
    std::string_view name;
    std::string want;
  } props[] = {
      {&part, "Name", "string:Baseplate"},
      {&part, "Anchored", "bool:true"},
      {&part, "Locked", "bool:true"},
      {&part, "Color3uint8", "Color3uint8:4284177243"},
      {&part, "size", "Vector3: X=2048 Y=16 Z=2048"},
      {&part, "CFrame", "CoordinateFrame: X=0 Y=-8 Z=0" + identity},
      {&part, "TopSurface", "token:0"},
      {&part, "BottomSurface", "token:0"},
      {&texture, "Name", "string:Texture"},
      {&texture, "Texture", "Content: url=rbxassetid://6372755229"},
      {&texture, "Face", "token:1"},
      {&texture, "StudsPerTileU", "float:8"},
      {&texture, "StudsPerTileV", "float:8"},
      {&texture, "Transparency", "float:0.8"},
      {&texture, "Color3", "Color3: R=0 G=0 B=0"},
      {&spawn, "Name", "string:SpawnLocation"},
      {&spawn, "Anchored", "bool:true"},
      {&spawn, "size", "Vector3: X=12 Y=1 Z=12"},
      {&spawn, "CFrame", "CoordinateFrame: X=0 Y=0.5 Z=0" + identity},
      {&spawn, "Duration", "int:0"},
      {&spawn, "TopSurface", "token:0"},
      {&spawn, "BottomSurface", "token:0"},
  };
  for (const auto& p : props) EXPECT_EQ(property(*p.it, p.name), p.want) << p.name;
}

}  // namespace
}  // namespace corvantis::places
