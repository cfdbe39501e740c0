// What each lock guards, said in a way clang's thread-safety analysis checks.
//
// scripts/lint.sh --check reads every source with clang's -Wthread-safety and fails on a finding;
// GCC, which builds the product, sees empty macros. How to annotate a new field or function:
// CONTRIBUTING.md's "Threads and locks".
//
//   base::Mutex mu_;
//   std::vector<Job> jobs_ GUARDED_BY(mu_);       // read or written only with mu_ held
//   void Drain() REQUIRES(mu_);                    // the caller holds mu_
//   void Submit(Job j) EXCLUDES(mu_);              // takes mu_ itself: the caller must not hold it
//
// The escape for a read the analysis cannot follow is NO_THREAD_SAFETY_ANALYSIS on the smallest
// function that makes it, with a one-line reason beside it.
#pragma once

#if defined(__clang__)
#define QV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) QV_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) QV_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QV_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QV_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION_(assert_capability(x))
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION_(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION_(no_thread_safety_analysis)
