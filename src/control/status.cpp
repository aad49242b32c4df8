/*
 * Converts Status to and from JSON through the generic record reader and writer.
 */
#include "control/status.h"

namespace corvantis::control {

base::Json StatusToJson(const Status& s) { return base::WriteRecord(s); }

base::Result<Status> StatusFromJson(const base::Json& j) {
  Status s;
  // On a read error only the error is returned, never a partly filled Status.
  if (auto st = base::ReadRecord(j, s); !st) return base::Fail(st.error());
  return s;
}

}  // namespace corvantis::control
