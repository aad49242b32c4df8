/*
 * Each accessor compiles its pattern into a function-local static on its first call; the language
 * runs that initialization once, even when first calls race, and later calls return the same
 * object.
 */
#include "controller/patterns.h"

namespace corvantis::controller::patterns {

const re2::RE2& FileName() {
  static const re2::RE2 p("^[A-Za-z0-9_.-]+$");
  return p;
}
const re2::RE2& MediaType() {
  static const re2::RE2 p("^[A-Za-z0-9.+-]+/[A-Za-z0-9.+-]+$");
  return p;
}
const re2::RE2& NumericID() {
  static const re2::RE2 p("^[0-9]{1,20}$");
  return p;
}
const re2::RE2& PlaceID() {
  static const re2::RE2 p("^[1-9][0-9]{0,19}$");
  return p;
}
const re2::RE2& Bearer() {
  static const re2::RE2 p("^Bearer (.+)$");
  return p;
}
const re2::RE2& Extension() {
  static const re2::RE2 p("\\.[^.]+$");
  return p;
}
const re2::RE2& HexSuffix() {
  static const re2::RE2 p("-[0-9a-f]{8}$");
  return p;
}
const re2::RE2& PlaceIDInTitle() {
  static const re2::RE2 p(" \\(placeId: [0-9]+\\)$");
  return p;
}

}  // namespace corvantis::controller::patterns
