/*
 * Tests the route table and the matcher. They check the rows' contents and flags, the patterns
 * Compile refuses, and agreement with RE2 full matching on a generated corpus. pathsNear builds
 * that corpus for each route: it expands each group to lengths at and beside its bounds, then
 * applies random single-character edits. The RE2 test runs every pattern over the whole corpus and
 * compares both the yes-or-no answer and the captured groups. The last test checks that groups are
 * written on a hit and left alone on a miss.
 */
#include "controller/routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <set>

namespace corvantis::controller {
namespace {

TEST(ControllerRoutes, TableRowsAreTheTwentySevenRoutesInOrder) {
  const auto& t = RouteTable();
  EXPECT_EQ(t[static_cast<size_t>(Route::WakeComputer)].path, "/v1/wake/([A-Za-z0-9_-]{8,64})");
  EXPECT_EQ(t[static_cast<size_t>(Route::Renew)].path,
            "/v1/sessions/([A-Za-z0-9_-]{1,100})/writer-lease/([A-Za-z0-9_-]{1,100})/renew");
  EXPECT_EQ(t[static_cast<size_t>(Route::RtcClose)].method, "DELETE");
  EXPECT_EQ(t[static_cast<size_t>(Route::Stream)].path, "/v1/sessions/([A-Za-z0-9_-]{1,100})/viewport/stream");
  std::set<size_t> idempotent, raw;
  for (size_t i = 0; i < kRouteCount; ++i) {
    if (t[i].idempotent) idempotent.insert(i);
    if (t[i].raw) raw.insert(i);
    // Each row must compile, because RoutePatterns aborts otherwise.
    EXPECT_TRUE(PathPattern::Compile(t[i].path).has_value()) << t[i].path;
  }
  // These are the Route numbers of Connect, Upload, Workspace, CreateSession and Access.
  EXPECT_EQ(idempotent, (std::set<size_t>{2, 5, 6, 9, 15}));
  EXPECT_EQ(raw, (std::set<size_t>{5}));
}

TEST(ControllerRoutes, CompileRefusesPatternsOutsideTheSupportedPart) {
  // Each pattern breaks one rule. They are, in order: '.', a parenthesis outside the group form, a
  // bracket class, the two anchors, a space, two adjacent groups, a group followed by a class
  // character, min above max, max of zero, a single bound, and a class without '-'.
  for (const char* p : {"/v1/a.b", "/v1/(x)", "/v1/[a-z]+", "/v1/x$", "^/v1/x", "/v1/a b",
                        "/v1/([A-Za-z0-9_-]{1,2})([A-Za-z0-9_-]{1,2})", "/v1/([A-Za-z0-9_-]{1,2})a",
                        "/v1/([A-Za-z0-9_-]{3,2})", "/v1/([A-Za-z0-9_-]{0,0})", "/v1/([A-Za-z0-9_-]{1})",
                        "/v1/([A-Za-z0-9_]{1,2})"}) {
    EXPECT_FALSE(PathPattern::Compile(p).has_value()) << p;
  }
  // A minimum of zero is allowed while the maximum is positive.
  EXPECT_TRUE(PathPattern::Compile("/v1/([A-Za-z0-9_-]{0,3})/x").has_value());
}

// Paths near every pattern: each group at and around its bounds, its neighbours
// replaced by other characters, and random edits of both.
std::vector<std::string> pathsNear(const RouteSpec& r, std::mt19937& rng) {
  // kClass holds both ends of each range plus '_' and '-'. kOther holds only characters outside
  // the class, including bytes above ASCII and characters that mean something in URLs.
  static const std::string kClass = "AZaz09_-";
  static const std::string kOther = "/.%~ \xc3\xa9?#+:Q";
  std::vector<std::string> out;
  const std::string pattern(r.path);
  // Expand each group into texts of lengths around min and max.
  std::vector<std::string> expanded = {""};
  for (size_t i = 0; i < pattern.size();) {
    // 15 is the length of the group's opening text.
    if (pattern.compare(i, 15, "([A-Za-z0-9_-]{") == 0) {
      size_t close = pattern.find("})", i);
      std::string bounds = pattern.substr(i + 15, close - i - 15);
      size_t comma = bounds.find(',');
      size_t lo = std::stoul(bounds.substr(0, comma)), hi = std::stoul(bounds.substr(comma + 1));
      std::vector<std::string> next;
      for (const auto& e : expanded) {
        // Six lengths per group. For example, {8,64} gives 7, 8, 9, 63, 64 and 65, and {1,100}
        // gives 0 through 2 and 99 through 101. Each group multiplies the variants, so two groups
        // give 36 texts.
        for (size_t n : {lo > 0 ? lo - 1 : 0, lo, lo + 1, hi - 1, hi, hi + 1}) {
          std::string g;
          for (size_t k = 0; k < n; ++k) g += kClass[rng() % kClass.size()];
          next.push_back(e + g);
        }
      }
      expanded = std::move(next);
      i = close + 2;
    } else {
      for (auto& e : expanded) e += pattern[i];
      ++i;
    }
  }
  for (const auto& e : expanded) {
    out.push_back(e);
    for (int k = 0; k < 6; ++k) {
      std::string m = e;
      // `at` may equal the size, so an insert can append. Erase and replace skip that position.
      size_t at = m.empty() ? 0 : rng() % (m.size() + 1);
      const std::string& pool = (rng() % 2) ? kClass : kOther;
      switch (rng() % 3) {
        case 0: m.insert(at, 1, pool[rng() % pool.size()]); break;
        case 1: if (at < m.size()) m.erase(at, 1); break;
        default: if (at < m.size()) m[at] = pool[rng() % pool.size()]; break;
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

TEST(ControllerRoutes, MatcherAgreesWithRE2OnPathsAroundEveryPattern) {
  // A fixed seed builds the same corpus on every run.
  std::mt19937 rng(20240611);
  // Hand-picked edges: empty, bare prefixes, trailing slashes, an empty segment, wrong case, a
  // newline and an extra segment.
  std::vector<std::string> corpus = {"", "/", "/v1", "/v1/", "/v1/sessions/", "/v1/sessions//stop", "/v1/windows/",
                                     "/V1/windows", "/v1/windows\n", "/v1/sessions/abc/viewport/engine-frame/"};
  for (const auto& r : RouteTable()) {
    for (int round = 0; round < 8; ++round) {
      auto near = pathsNear(r, rng);
      corpus.insert(corpus.end(), near.begin(), near.end());
    }
  }
  size_t matched = 0;
  for (const auto& r : RouteTable()) {
    // The anchors make RE2 demand a whole-path match, as Match does.
    RE2 re("^" + std::string(r.path) + "$");
    ASSERT_TRUE(re.ok());
    const auto p = PathPattern::Compile(r.path);
    ASSERT_TRUE(p);
    const int groups = re.NumberOfCapturingGroups();
    for (const auto& path : corpus) {
      std::vector<std::string> got;
      const bool mine = p->Match(path, got);
      // `want` has one slot per RE2 capturing group, and FullMatchN fills them only on a match.
      std::vector<std::string> want(static_cast<size_t>(groups));
      std::vector<RE2::Arg> args;
      std::vector<const RE2::Arg*> argp;
      for (auto& w : want) args.emplace_back(&w);
      for (auto& a : args) argp.push_back(&a);
      const bool theirs = RE2::FullMatchN(path, re, argp.data(), groups);
      ASSERT_EQ(mine, theirs) << r.path << " on " << path;
      if (mine) {
        ++matched;
        EXPECT_EQ(got, want) << path;
      }
    }
  }
  // Guards against a corpus that would only ever miss.
  EXPECT_GT(matched, 500u);  // the corpus reaches both answers
  EXPECT_GT(corpus.size(), 10000u);
}

TEST(ControllerRoutes, MatchGivesGroupsAndLeavesThemOnAMiss) {
  const auto& p = RoutePatterns()[static_cast<size_t>(Route::Renew)];
  std::vector<std::string> params = {"kept"};
  // The trailing slash makes it a miss, so "kept" must survive.
  EXPECT_FALSE(p.Match("/v1/sessions/a/writer-lease/b/renew/", params));
  EXPECT_EQ(params, std::vector<std::string>{"kept"});
  EXPECT_TRUE(p.Match("/v1/sessions/s_1-x/writer-lease/L9/renew", params));
  EXPECT_EQ(params, (std::vector<std::string>{"s_1-x", "L9"}));
  // Routes 24 and 25 differ only in their last literal.
  const auto& frame = RoutePatterns()[static_cast<size_t>(Route::Frame)];
  // The group takes "a", then the literal "frame" does not match "engine-frame".
  EXPECT_FALSE(frame.Match("/v1/sessions/a/viewport/engine-frame", params));
  EXPECT_TRUE(RoutePatterns()[static_cast<size_t>(Route::EngineFrame)].Match("/v1/sessions/a/viewport/engine-frame",
                                                                              params));
}

}  // namespace
}  // namespace corvantis::controller
