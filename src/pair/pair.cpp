/*
 * Runs device-code pairing. It reuses the stored key when it belongs to the same server origin and
 * otherwise makes new credentials. It then announces this computer, hands the code to OnCode, and
 * claims once per service interval until approval, refusal, expiry or cancellation. Credentials
 * are saved only on a Claimed answer.
 */
#include "pair/pair.h"

#include <chrono>

#include "api/client.h"
#include "api/error.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace corvantis::pair {

namespace {

using SysClock = std::chrono::system_clock;

}  // namespace

std::string DisplayName(std::string_view name) {
  if (name.empty()) return "Computer";
  return base::CutUTF8(name, kMaxNameBytes);
}

base::Result<Outcome> Run(const base::Context& ctx, const Options& o) {
  const auto now = [&] { return o.Now ? o.Now() : SysClock::now(); };
  const auto wait = [&](std::chrono::nanoseconds d) {
    if (o.Wait) return o.Wait(ctx, d);
    // The default negates WaitFor so that true means the full interval passed.
    return !ctx.WaitFor(std::chrono::duration_cast<base::Clock::duration>(d));
  };

  auto client = api::Client::New(o.Server, o.Version);
  if (!client) return base::Fail(client.error());
  const std::string origin = (*client)->Origin();

  credentials::Credentials creds;
  auto loaded = credentials::Load(o.CredentialsPath);
  if (loaded && loaded->Server == origin) {
    creds = std::move(*loaded);
    // The old pairing is dropped from memory only; the file keeps it until a new one is saved.
    creds.Paired.reset();
  } else {
    auto fresh = credentials::New(origin);
    if (!fresh) return base::Fail(fresh.error());
    creds = std::move(*fresh);
  }

  contract::PairStartInput in;
  in.protocol = contract::kProtocol;
  in.publicKey = creds.PublicKey;
  in.name = DisplayName(o.Name);
  in.platform = std::string(contract::kPlatform);
  in.version = o.Version;

  auto start = (*client)->PairStart(ctx, in);
  // Cancellation is checked before the error, so a cancelled start reports Cancelled, not a
  // failure.
  if (ctx.Done()) return Outcome{};
  if (!start) return base::Fail(start.error());

  if (o.OnCode) o.OnCode(*start);

  const auto expires_ms = base::ParseRFC3339(start->expiresAt);
  if (!expires_ms) return base::Fail("invalid_response", "the pairing code has no valid expiry time");
  const SysClock::time_point expires{std::chrono::milliseconds(*expires_ms)};
  const std::chrono::seconds interval{start->interval};

  while (now() < expires) {
    // The wait comes first, so even the first claim follows a full interval. A claim can still go
    // out after the wait has carried the clock past expiry.
    if (!wait(interval) || ctx.Done()) return Outcome{};
    auto claim = (*client)->Claim(ctx, start->pairingId, creds);
    if (ctx.Done()) return Outcome{};
    if (!claim) {
      // Transient errors are retried at the next interval; any other error ends the run.
      if (api::IsTransient(claim.error())) continue;
      return base::Fail(claim.error());
    }
    switch (claim->State) {
      case api::ClaimState::Pending:
        continue;
      case api::ClaimState::Gone:
        return Outcome{OutcomeKind::CodeGone, {}};
      case api::ClaimState::Claimed: {
        creds.Paired = credentials::Paired{claim->Claimed.hostId, claim->Claimed.controlToken,
                                           claim->Claimed.robloxUserId, base::ISO(now())};
        if (auto saved = credentials::Save(o.CredentialsPath, creds); !saved) return base::Fail(saved.error());
        return Outcome{OutcomeKind::Paired, std::move(creds)};
      }
    }
  }
  return Outcome{OutcomeKind::CodeGone, {}};
}

}  // namespace corvantis::pair
