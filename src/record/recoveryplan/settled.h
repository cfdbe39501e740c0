// The record of workitem trees in which every attempt is settled, so that a start does not look
// at them again.
//
// A finished attempt stays on disk until a workspace clean-up removes its workitem, and a daemon
// runs for months: a start that opened every finished attempt would cost what the whole history
// holds. Instead, once every attempt below a workitem's directory is found settled (its ledger
// closed and its snapshot at the ledger's end, nothing left over by a crash, its outcome published
// and its queue claim settled), by a start or, during a run, as the last of them settles, the
// daemon appends one line for that directory to ".recovery/settled" in the workspace root. The
// line comes after everything it vouches for is on disk. Later starts pass a directory named there
// over
// without opening anything in it, as long as the directory listed has the inode number recorded
// (a tree replaced or copied from elsewhere is looked at again).
//
// Trees are worked in again only through PublishAttempt, which first appends lines that make the
// record stop vouching for that attempt and flushes them, before anything in the tree changes, and
// holds the workitem (HoldUnsettled) until the tree is in place, so that no look at the workitem
// taken meanwhile records it; the
// next start then looks at the attempt, and at whatever else below the workitem is not among the
// entry's attempts, while the entry's other attempts stay passed over. A line that a crash cut
// off, a damaged record or a missing one only makes a start look at more trees; the decisions it
// takes are the same. Each line starts with a line feed, so that a line cut off by a crash or a
// full disk never runs into the next one; and every append first cuts the record back to its last
// whole line (as does a failed append at once), so that the line feed it begins with never
// completes a piece that every reader passed over into an entry for a tree worked in since.
//
// Format, one entry per line, fields separated by tabs (names holding a tab or a line feed are
// never recorded):
//   W <tenant> <workitem> <inode> <delivered 0|1> <n> {<dispatch> <attempt> <state> <runtime id>}*n
//   $ F <tenant> <workitem> P <tenant> <workitem> <dispatch> <attempt> $
// A W line vouches for every attempt below the workitem; F drops the workitem's entry; a P line
// right after an F of the same workitem brings the dropped entry back for all but that attempt,
// and then vouches only for the entry's attempts (a reader that knows no P lines keeps the drop).
// "delivered" says that the attempts' outcomes were handed to the durable result outbox (a start
// with a WebSocket session trusts only such lines); the attempts' states and runtime ids let a
// start show the most recently settled ones in its dispatch table without reading their trees.
//
// The record is used only while it is a regular file: it is opened without blocking and without
// following a link, and anything else found at its path is moved aside (a fresh record begins) or,
// when that fails, not read (every start looks at every tree). Work never fails because of it.
//
// Thread-safety: SettledRecord is a value read once; ForgetSettled, HoldUnsettled, SettledHold and
// SettledWriter may be used from any thread and share one process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "task/dispatch/modes.h"

namespace qv::record::recoveryplan {

using task::dispatch::LocalDispatchRef;

// The record's path below the workspace root, and the directory that holds it.
inline constexpr std::string_view kSettledDir = ".recovery";
inline constexpr std::string_view kSettledFile = "settled";

// One attempt of a settled workitem, as the dispatch table shows it.
struct SettledAttempt {
  LocalDispatchRef Ref;
  std::string State;
  std::string RuntimeID;
  friend bool operator==(const SettledAttempt&, const SettledAttempt&) = default;
};

// A workitem directory whose every attempt was found settled.
struct SettledWorkitem {
  std::string Tenant;
  std::string Workitem;
  uint64_t Inode = 0;      // of t/<tenant>/workitems/<workitem> when it was recorded
  bool Delivered = false;  // the outcomes went to the result outbox
  std::vector<SettledAttempt> Attempts;
  friend bool operator==(const SettledWorkitem&, const SettledWorkitem&) = default;
};

// An entry of the record as a start reads it, without its attempts (see SettledRecord::Attempts).
// Its names point into the record's bytes, which stay while the record that handed it out does: a
// start reads an entry for every workitem of a long history, and copies of their names would cost
// more than the rest of the record.
struct SettledEntry {
  std::string_view Tenant;
  std::string_view Workitem;
  uint64_t Inode = 0;      // of t/<tenant>/workitems/<workitem> when it was recorded
  bool Delivered = false;  // the outcomes went to the result outbox
};

// The record as read at a start. An entry's attempts are decoded only when asked for, so that
// reading a record of a long history costs little more than reading its bytes.
class SettledRecord {
 public:
  // Reads the record under the workspace root. Never fails: a missing or unreadable record is an
  // empty one, and a line that does not read as an entry is passed over. A last piece without its
  // line feed is no entry either, but until an append cuts it off, ForgetSettled counts it as one
  // for the workitem it names (for every workitem when it names none whole).
  static SettledRecord Load(std::string_view workspaces_root);

  // The entry that vouches for the workitem directory with this inode, or null: none recorded,
  // forgotten since, recorded for another inode, or not delivered when `need_delivered`. Unless
  // Whole, it vouches only for its Attempts. With `whole`, also tells there whether it is Whole.
  const SettledEntry* Find(std::string_view tenant, std::string_view workitem, uint64_t inode,
                           bool need_delivered, bool* whole = nullptr) const;

  // How many entries the record holds.
  size_t Size() const { return size_; }

  // The entries in the order they were recorded, the latest last.
  std::vector<const SettledEntry*> Entries() const;

  // The entries among `listed` (entries of this record) in the order they were recorded, the
  // latest last, each once.
  std::vector<const SettledEntry*> InOrder(const std::vector<const SettledEntry*>& listed) const;

  // True when the entry vouches for every attempt below its workitem; false when some of its
  // attempts were worked in again since it was recorded (or it is none of this record's).
  bool Whole(const SettledEntry& e) const;

  // The attempts an entry of this record still vouches for, in their order; only the last `last`
  // of them.
  std::vector<SettledAttempt> Attempts(const SettledEntry& e, size_t last = SIZE_MAX) const;

  // Lines that are not the latest entry of a workitem still recorded: forgotten or replaced
  // entries, forget lines, and lines that do not read.
  size_t StaleLines() const { return stale_lines_; }

  // Rewrites the record to hold only `keep` (entries of this record), in this order, atomically;
  // the record's directory is made when missing. Writes nothing (and succeeds) when this process
  // appended to the record since it was read, so that no line appended since is lost.
  Status Rewrite(std::string_view workspaces_root,
                 const std::vector<const SettledEntry*>& keep) const;

 private:
  // What an entry holds beyond its head, at the same position in lines_ as the head in heads_.
  struct EntryLine {
    std::string_view Text;  // in data_, without its line feeds
    bool Current = true;    // false once replaced or forgotten
    // Attempts of the line worked in again since (dispatch, attempt): not vouched for.
    std::vector<std::pair<std::string, int64_t>> Unsettled;
  };
  // The slot of index_ that holds the workitem's current entry (`found`) or, when it has none,
  // the slot its entry would take. index_ must not be empty.
  size_t SlotOf(std::string_view tenant, std::string_view workitem, bool& found) const;
  // Makes the entry at position `at` the workitem's current one, in the slot SlotOf gave.
  void PutEntry(size_t slot, size_t at);
  // The position of an entry of this record in heads_; nullopt for any other.
  std::optional<size_t> PositionOf(const SettledEntry& e) const;

  std::shared_ptr<const std::string> data_;  // the record's bytes, shared by copies
  // Every entry line read, in the order of the record (so the order they were recorded), replaced
  // and forgotten ones included: kept side by side, so that an entry handed out is found again by
  // its position, and so that no entry costs an allocation of its own.
  std::vector<SettledEntry> heads_;
  std::vector<EntryLine> lines_;
  // The current entry of each workitem, found by the hash of its tenant and workitem: one flat
  // table of slots (open addressing, probed slot by slot), each free, the position in heads_ of
  // an entry plus one, or left by an entry dropped since. A start looks up every workitem it
  // lists, and a node per workitem, as a map keeps, would cost an allocation each.
  std::vector<uint32_t> index_;
  size_t used_ = 0;  // slots of index_ not free
  size_t size_ = 0;  // current entries
  size_t stale_lines_ = 0;
  uint64_t appends_ = 0;  // this process's appends to the record when it was read
};

// Makes the next start look at the attempt again, and at whatever below its workitem the entry
// does not name: appends the lines that say so and flushes them, when there is a record (without
// one there is nothing to forget). Every SettledWriter of the process drops the workitem, and
// every watcher (SettledForgets) is told. A record that is not a regular file is moved aside; one
// that cannot take the lines is removed instead. Errors, only when neither could be done:
// "forget settled workitem: <cause>".
Status ForgetSettled(std::string_view workspaces_root, const LocalDispatchRef& ref);

// Held while an attempt's tree is put in place or worked in again (see HoldUnsettled): no
// SettledWriter of the process records the attempt's workitem while a hold of it lives, and when
// the last one ends, every writer made before counts the workitem as forgotten. A tree being put in
// place may not be visible yet to whoever lists its workitem meanwhile. Move-only; may be released
// on any thread.
class SettledHold {
 public:
  SettledHold() = default;
  SettledHold(SettledHold&& o) noexcept;
  SettledHold& operator=(SettledHold&& o) noexcept;
  ~SettledHold();

 private:
  friend Result<SettledHold> HoldUnsettled(std::string_view, const LocalDispatchRef&);
  void Release();
  std::string root_, tenant_, workitem_;
  bool held_ = false;
};

// ForgetSettled of the attempt, under a hold of its workitem taken first, so that no writer records
// the workitem from a listing taken while the tree changes. Errors: ForgetSettled's (no hold).
Result<SettledHold> HoldUnsettled(std::string_view workspaces_root, const LocalDispatchRef& ref);

// Told of every forget this process makes (ForgetSettled, and so HoldUnsettled and
// PublishAttempt), exactly: the workspace root and the attempt forgotten, or its whole workitem
// when the ref names no recordable dispatch or no positive attempt (`whole`). Forgot is called
// under the lock every append to the record shares, on the forgetting thread: it must not block,
// nor call anything of this file.
class SettledForgets {
 public:
  virtual void Forgot(std::string_view workspaces_root, const LocalDispatchRef& ref,
                      bool whole) = 0;

 protected:
  ~SettledForgets() = default;
};

// Starts or stops telling `watcher` of forgets. Unwatch returns once no call to it is in flight,
// so that it may be destroyed then; a watcher must be unwatched before it is. Thread-safe.
void WatchSettledForgets(SettledForgets* watcher);
void UnwatchSettledForgets(SettledForgets* watcher);

// Appends entries for one start, or for one look at a workitem during a run. Made before the trees
// are looked at, so that a workitem forgotten after it was looked at, or held (HoldUnsettled) when
// the entry is appended, is not recorded from what was seen before.
class SettledWriter {
 public:
  explicit SettledWriter(std::string workspaces_root);
  ~SettledWriter();
  SettledWriter(const SettledWriter&) = delete;
  SettledWriter& operator=(const SettledWriter&) = delete;

  // Appends the entry (without a flush: a lost entry only costs a later start time), unless its
  // workitem was forgotten since this writer was made, is held, or a name cannot be recorded.
  // False when nothing was appended.
  bool Record(const SettledWorkitem& w);

 private:
  friend Status ForgetSettled(std::string_view, const LocalDispatchRef&);
  friend class SettledHold;
  const std::string root_;
  std::set<std::pair<std::string, std::string>> forgotten_;  // guarded by the process-wide lock
};

namespace internal {
// The line (with its leading line feed) for an entry; empty when a name cannot be recorded.
std::string EncodeSettledLine(const SettledWorkitem& w);
}  // namespace internal

}  // namespace qv::record::recoveryplan
