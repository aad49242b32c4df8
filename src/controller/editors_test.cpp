/*
 * Tests the editor functions against a ControllerRig whose fake Studio answers from a JSON scene
 * and whose clock moves when a test advances it. EditorsRig keeps the Inside handle the controller
 * hands to a plugged callback, and the Studio tests call the functions through it. They cover the
 * identity cache's trust window, when an attestation is given and how long it lasts, finding and
 * titling a target, close titles and display names, and the dropping of stale identities while
 * requests are served.
 */
#include <gtest/gtest.h>

#include <optional>

#include "controller/sessions.h"
#include "testing/controller_rig.h"

namespace corvantis::controller {
namespace {

using testing::ControllerRig;

// One editor as the scene lists it; an empty `place` leaves out the identity so Studio reports
// none, and the universe is "9" + place, so place "5" has universe "95" and the name "Place 5".
base::Json editor(std::string id, std::string place, std::string name = "", std::string file = "",
                  std::string mode = "edit") {
  base::Json e{{"id", id}, {"mode", mode}, {"file", file}, {"name", name}};
  if (!place.empty()) {
    e["identity"] = {{"userId", "156"},      {"placeId", place},          {"universeId", "9" + place},
                     {"creatorId", "77"},    {"creatorType", "Group"},    {"name", "Place " + place}};
  }
  return e;
}

target cloudT(std::string place, std::string universe) {
  target t;
  t.kind = targetKind::cloud;
  t.placeID = std::move(place);
  t.universeID = std::move(universe);
  return t;
}
target fileT(std::string file) {
  target t;
  t.kind = targetKind::file;
  // find and windowTitle compare only `file`, not `path`.
  t.path = "/x/" + file;
  t.file = std::move(file);
  return t;
}
target windowT(std::string id) {
  target t;
  t.kind = targetKind::window;
  t.nativeID = std::move(id);
  return t;
}
// Every entry gets native ID "a"; closeTitle reads only the name and the file.
studio::Open listed(std::string name, std::string file = "") {
  studio::Open w;
  w.NativeID = "a";
  w.Name = std::move(name);
  w.File = std::move(file);
  return w;
}

base::Json scene(std::vector<base::Json> editors) { return base::Json{{"studios", editors}}; }

// A rig and the way in of its controller.
struct EditorsRig {
  ControllerRig rig;
  std::optional<Inside> in;
  EditorsRig() {
    rig.ctl->Plug([&](Inside i) { in = i; });
  }
  // Each call gives a fresh context with a 30-second timeout.
  base::Context ctx() const { return base::Context::Background().WithTimeout(std::chrono::seconds(30)); }
};

TEST(ControllerStudio, EditorsIdentityIsKeptForThreeSecondsAndFailuresAreNot) {
  EditorsRig t;
  t.rig.Scene(scene({editor("w1", "5"), editor("w2", "")}));

  auto first = identify(*t.in, t.ctx(), "w1");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->PlaceID, "5");
  auto none = identify(*t.in, t.ctx(), "w2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Studio now tells otherwise; the kept answers (none included) hold for 3 s.
  t.rig.Scene(scene({editor("w1", "6"), editor("w2", "8")}));
  // 2999 ms after storing, both entries are still inside the trust window, so the old place and
  // the cached empty answer come back despite the new scene.
  t.rig.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ((*identify(*t.in, t.ctx(), "w1"))->PlaceID, "5");
  EXPECT_FALSE(*identify(*t.in, t.ctx(), "w2"));
  // At 3000 ms the entries are stale, and Studio's new answers are read and stored.
  t.rig.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ((*identify(*t.in, t.ctx(), "w1"))->PlaceID, "6");
  EXPECT_EQ((*identify(*t.in, t.ctx(), "w2"))->PlaceID, "8");

  // A failed question is not kept.
  t.rig.mcp->Close();
  auto failed = identify(*t.in, t.ctx(), "w3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(StudioErrorKind(failed.error()), "closed");
  // Looks in the records directly: no entry was stored for the failed ID.
  EXPECT_FALSE(t.in->Locked([](records& r, after&) { return r.identities.contains("w3"); }));
}

TEST(ControllerStudio, EditorsAttestOnlyAListedIdentifiedEditor) {
  EditorsRig t;
  t.rig.Scene(scene({editor("w1", "5", "", "", "play"), editor("w2", "")}));
  const int64_t now = t.rig.Now();

  // Expiring late: the attestation lasts a minute; expiring sooner: until then.
  auto far = attest(*t.in, t.ctx(), "w1", now + 3600000);
  ASSERT_TRUE(far && *far);
  EXPECT_EQ(base::DumpCompact(**far),
            R"({"native_id":"w1","user_id":"156","place_id":"5","universe_id":"95","creator_id":"77",)"
            R"("creator_type":"Group","state":"play","team_create_connected":false,"expires_at":)" +
                std::to_string((now + 60000) / 1000) + "}");
  // 30999 ms is sooner than a minute, so the session's end is kept and truncated to seconds.
  auto soon = attest(*t.in, t.ctx(), "w1", now + 30999);
  ASSERT_TRUE(soon && *soon);
  EXPECT_EQ((**soon)["expires_at"], (now + 30999) / 1000);

  // w2 is listed but has no identity, so the answer is empty, not an error.
  auto unidentified = attest(*t.in, t.ctx(), "w2", now + 3600000);
  ASSERT_TRUE(unidentified);
  EXPECT_FALSE(*unidentified);
  // Identified a moment ago but no longer listed.
  t.rig.Scene(scene({editor("w2", "")}));
  // w1's identity is still cached, since the clock has not moved, yet it is no longer listed.
  auto gone = attest(*t.in, t.ctx(), "w1", now + 3600000);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(ControllerStudio, EditorsFindAndTitleATarget) {
  EditorsRig t;
  // w2's identity is place 6 though its name shows place 7, so the cloud search goes by identity
  // while the cloud title keeps another place's suffix; w5 and w6 have names that are nothing but
  // a place ID.
  t.rig.Scene(scene({editor("w1", "5", "Obby (placeId: 5)"), editor("w2", "6", "Tower (placeId: 7)"),
                     editor("w3", "", "Baseplate-0a1b2c3d.rbxlx", "Baseplate-0a1b2c3d.rbxlx"),
                     editor("w4", "8", "Plain (placeId: 8)"), editor("w5", "", "(placeId: 9)"),
                     editor("w6", "10", " (placeId: 10)")}));
  auto open = t.rig.studio->Studios(t.ctx());
  ASSERT_TRUE(open);

  // Same place, but universe "6" where the identity says "96".
  const target cloud6 = cloudT("6", "96"), wrongUniverse = cloudT("6", "6");
  const target file = fileT("Baseplate-0a1b2c3d.rbxlx"), otherFile = fileT("Other.rbxl");
  // w9 is not in the scene.
  const target window4 = windowT("w4"), windowGone = windowT("w9");
  struct Case {
    const char* name;
    target t;
    std::string found;
  } cases[] = {
      {"cloud by identity", cloud6, "w2"},        {"cloud, other universe", wrongUniverse, ""},
      {"file by its name", file, "w3"},          {"another file", otherFile, ""},
      {"open window", window4, "w4"},            {"open window not listed", windowGone, ""},
  };
  for (const Case& c : cases) {
    auto got = find(*t.in, t.ctx(), *open, c.t);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.found) << c.name;
  }

  struct Title {
    const char* name;
    std::string nativeID;
    target t;
    std::string title;
  } titles[] = {
      {"file target: its file", "w1", file, "Baseplate-0a1b2c3d.rbxlx"},
      {"cloud: the name without its own place id", "w1", cloudT("5", "95"), "Obby"},
      {"cloud: another place id stays", "w2", cloud6, "Tower (placeId: 7)"},
      {"window with a file", "w3", windowT("w3"), "Baseplate-0a1b2c3d.rbxlx"},
      {"window: any place id cut", "w4", window4, "Plain"},
      {"window named only a place id: listed name stays", "w5", windowT("w5"),
       "(placeId: 9)"},
      {"empty after the cut: the identity's name", "w6", windowT("w6"),
       "Place 10"},
      {"not listed: the identity's name", "w7", windowT("w7"), ""},
  };
  for (const Title& c : titles) {
    auto got = windowTitle(*t.in, t.ctx(), c.nativeID, c.t);
    // An empty expected title stands for the kViewportNotFound failure, here for w7, which Studio
    // does not list.
    if (c.title.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(kViewportNotFound)) << c.name;
      EXPECT_EQ(got.error().message(), "viewport_not_found");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.title) << c.name;
  }
}

TEST(ControllerEditors, CloseTitlesAndDisplayNames) {
  struct Close {
    studio::Open w;
    std::string title;
  } closes[] = {
      {listed("Tower (placeId: 1)", "Tower.rbxl"), "Tower.rbxl"},
      {listed("Obby (placeId: 1818)"), "Obby"},
      {listed("A (placeId: 1) (placeId: 2)"), "A (placeId: 1)"},
      {listed("Obby (placeId: x)"), "Obby"},
      {listed("Obby (placeId: 1) "), "Obby (placeId: 1) "},
      {listed("Plain"), "Plain"},
      {listed(""), ""},
  };
  // The text after the mark is cut without being checked, only the last mark goes, and a name not
  // ending in ")" is kept whole.
  for (const Close& c : closes) EXPECT_EQ(closeTitle(c.w), c.title) << c.w.Name;

  struct Display {
    std::string file, name;
  } names[] = {
      {"Place-0a1b2c3d.rbxl", "Place"},   {"Baseplate-ffffffff.rbxlx", "Baseplate"},
      {"Obby.rbxl", "Obby"},              {"-0a1b2c3d.rbxl", "-0a1b2c3d"},
      {"Place-0A1B2C3D.rbxl", "Place-0A1B2C3D"}, {"my.place-0a1b2c3d.rbxlx", "my.place"},
      {"noext", "noext"},                 {"Place-0a1b2c3d", "Place"},
  };
  // Uppercase hex is not taken as a suffix, only the last extension goes, and a name with no
  // extension still loses its suffix.
  for (const Display& d : names) EXPECT_EQ(displayName(d.file), d.name) << d.file;
}

TEST(ControllerStudio, EditorsIdentitiesAreDroppedOnceNoLongerTrusted) {
  ControllerRig::Options o;
  std::optional<Inside> in;
  // The rig is built with resources installed and the Inside handle captured.
  o.install = [&](Controller& c) {
    InstallResources(c);
    c.Plug([&](Inside i) { in = i; });
  };
  ControllerRig rig(o);
  rig.Scene(scene({editor("w1", "5")}));
  ASSERT_TRUE(identify(*in, base::Context::Background().WithTimeout(std::chrono::seconds(30)), "w1"));
  const auto kept = [&] { return in->Locked([](records& r, after&) { return r.identities.size(); }); };
  // One millisecond short of the trust window, the entry survives a request.
  rig.Advance(std::chrono::milliseconds(kIdentityTrustMs - 1));
  EXPECT_EQ(rig.Send("GET", "/v1/profiles").status, 200);
  EXPECT_EQ(kept(), 1u);
  // At exactly kIdentityTrustMs, it is gone after the next request.
  rig.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.Send("GET", "/v1/profiles").status, 200);
  EXPECT_EQ(kept(), 0u);
}

}  // namespace
}  // namespace corvantis::controller
