// The patterns, besides the route table's, that request handlers check values against.
// Each is compiled once, on first use, and is safe to share between tasks.
#pragma once

#include <re2/re2.h>

namespace corvantis::controller::patterns {

// ^[A-Za-z0-9_.-]+$: the name of a staged input file.
const re2::RE2& FileName();
// ^[A-Za-z0-9.+-]+/[A-Za-z0-9.+-]+$: a media type.
const re2::RE2& MediaType();
// ^[0-9]{1,20}$: a Roblox user id or another numeric id.
const re2::RE2& NumericID();
// ^[1-9][0-9]{0,19}$: a place or universe id.
const re2::RE2& PlaceID();
// ^Bearer (.+)$: an access token in an authorization header.
const re2::RE2& Bearer();
// \.[^.]+$: the extension of a place file's name.
const re2::RE2& Extension();
// -[0-9a-f]{8}$: the random suffix of a written place file's name.
const re2::RE2& HexSuffix();
// " \(placeId: [0-9]+\)$": the place id Studio appends to a window title.
const re2::RE2& PlaceIDInTitle();

}  // namespace corvantis::controller::patterns
