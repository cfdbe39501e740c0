/*
 * Feeds each event of a single ledger read to both a summary tally and a trace stream, then writes
 * the summary and, only if that succeeds, finishes the trace.
 */
#include "record/observability/summary_and_trace.h"

#include "record/ledger/ledger.h"

namespace qv::record::observability {

SummaryAndTrace BuildSummaryAndTrace(const SummaryOptions& summary, const TraceOptions& trace) {
  if (Status st = CheckSummaryOptions(summary); !st) {
    return {Fail(st.error()), Fail(st.error())};
  }
  SummaryTally tally;
  TraceStream stream(trace);
  auto snapshot = ledger::RebuildEach(summary.StateDir,
                                      [&](events::RuntimeEvent& e, base::json::Value& payload) {
                                        // The tally takes the event by const reference, so the
                                        // stream receives it unchanged.
                                        tally.Add(e);
                                        stream.Add(e, payload);
                                      });
  if (!snapshot) {
    return {Fail(snapshot.error()), Fail(snapshot.error().Wrap("rebuild ledger for trace"))};
  }
  // The empty error only fills Trace until a branch below replaces it.
  SummaryAndTrace out{WriteSummary(summary, tally, *snapshot), Fail(Error::New(""))};
  if (!out.Summary) {
    out.Trace = Fail(out.Summary.error());
    return out;
  }
  out.Trace = stream.Finish();
  return out;
}

}  // namespace qv::record::observability
