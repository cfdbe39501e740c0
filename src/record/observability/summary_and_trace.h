// The observability files of a delivered attempt from one read of its ledger: the summary (with
// its bundle) and the trace, which a delivery writes one after the other once its last event is
// in the ledger. Memory stays the same however long the ledger is (see TraceStream).
//
// Thread-safety: keeps no state; concurrent calls must not share an output place.
#pragma once

#include "base/error.h"
#include "record/observability/summary.h"
#include "record/observability/trace.h"

namespace qv::record::observability {

struct SummaryAndTrace {
  Result<observability::Summary> Summary;
  // Not attempted (holding the summary's error) when the summary failed.
  Result<TraceOutcome> Trace;
};

// BuildSummary(summary) and then the trace through a TraceStream (trace), with their results and
// errors, the ledger of summary.StateDir read once for both (trace.StateDir must name the same).
// The trace is left alone when the summary fails; the errors of the ledger's read are the
// summary's unchanged and the trace's "rebuild ledger for trace: ...".
SummaryAndTrace BuildSummaryAndTrace(const SummaryOptions& summary, const TraceOptions& trace);

}  // namespace qv::record::observability
