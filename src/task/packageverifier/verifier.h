// Verification and extraction of a task package: turns a fetched zip archive into a directory
// tree the rest of the daemon may trust.
//
// The archive comes from outside and is treated as hostile. Before anything reaches the
// destination, the whole-archive digest, the manifest's identity (against the dispatch when one
// is given), every entry's name and type, and the per-file digests the manifest lists are
// checked. Entries are unpacked into a staging directory beside the destination, and only a
// package that passed every check and unpacked completely replaces the destination's earlier
// content; a refused or broken package leaves that content exactly as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "task/dispatch/assignment.h"
#include "task/packagecontract/manifest.h"

namespace qv::task::packageverifier {

// Checks the archive at zip_path and extracts it into destination, returning the package's
// manifest ("manifest.json" at the archive's top level).
//
//  - expected_sha256: the archive's digest in hex of either case, with or without a leading
//    lower-case "sha256:"; empty skips the whole-archive check.
//  - assignment: when given, the manifest's tenant, workitem, dispatch, attempt and package id
//    must equal the assignment's (fields empty or not positive on the assignment's side are not
//    compared).
//  - read_only: leaves directories 0555 and files 0444.
//  - max_extracted_bytes: when positive, the most data the entries may expand to together; an
//    archive that declares or unpacks more is refused ("package expands beyond <n> bytes") and
//    the partial tree is removed.
//
// When the archive lies directly in destination (a dispatch's package directory), it survives
// the replacement (read-only too when asked); any other earlier content of destination is
// replaced by the package's entries. A symbolic link entry becomes a regular file holding the
// link's text (its digest, when listed, is that text's). Staging directories that an earlier,
// interrupted call left beside destination are removed first.
//
// Errors (the first that applies; nothing in destination changes on any of them): "zip path is
// required", "destination dir is required", "read zip: ...", "package sha256 mismatch: got <hex>
// want <expected>", "open zip: ...", "manifest.json is required", "open manifest: ...", "decode
// manifest: ...", the manifest's own identity errors, "manifest <field> ... does not match
// assignment ...", the entry checks ("zip central directory lists N entries, the archive reads
// as M", "zip entry path is empty", "unsafe zip entry path: <name>", "zip entry path must use
// slash separators: <name>" (the name as the central directory stores it), "unsupported zip
// entry type: <name>", "duplicate zip entry: <name>"), "digest-listed file
// missing: <name>", "digest mismatch for <name>: got sha256:<hex> want <listed>", "hash <name>:
// ...", and the extraction's own failures ("create parent for <name>: ...", "create <path>: ...",
// "extract <name>: ...", "create destination: ...", "remove destination: ...").
//
// Runs on the caller's thread and cannot be cancelled part-way; one call at a time per
// destination.
Result<packagecontract::Manifest> VerifyAndExtract(std::string_view zip_path,
                                                   std::string_view expected_sha256,
                                                   std::string_view destination,
                                                   const dispatch::DispatchAssignment* assignment,
                                                   bool read_only, int64_t max_extracted_bytes = 0);

// One entry name's path rule: "zip entry path is empty"; "unsafe zip entry path: <name>" for a
// name beginning with "/" or climbing out after lexical cleaning; "zip entry path must use slash
// separators: <name>" for a name with a backslash.
Status ValidateZipPath(std::string_view name);

}  // namespace qv::task::packageverifier
