// Injected write failures for test builds, so that a test can make the real daemon binary meet a
// full disk or a descriptor shortage at one chosen durable write and see it pass.
//
// Armed by the environment variable QV_TEST_DISK_FULL, read once at the first call: a
// comma-separated list of rules, each
//
//   <path substring>[:<failures>[:<skip>[:<errno name>]]]
//
// A write to a path containing the substring (an empty substring matches every path) first lets
// <skip> matching writes through (default 0), then fails the next <failures> ones (default, or
// "*": every one from then on, a disk that stays full) with the errno (default ENOSPC; also
// EDQUOT, EMFILE, ENFILE, ENOMEM, EAGAIN, EIO). "events.jsonl:3" fails the first three ledger
// appends with "no space left on device"; "outbox:2:0:EMFILE" the first two outbox writes with
// "too many open files". The first rule that matches a path decides and counts it.
//
// Only builds configured with QV_CRASH_POINTS (the default outside Release builds) compile the
// check in; in every other build, and without the variable, nothing ever fails here.
//
// Thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qv::base::fs {

// The errno an armed rule makes this write to `path` fail with, or 0.
int InjectedWriteFault(std::string_view path);

// The failure of a write that InjectedWriteFault fails: "<op> <path>: <reason>" with its
// PathError, or success.
Status CheckInjectedWriteFault(std::string_view op, std::string_view path);

}  // namespace qv::base::fs
