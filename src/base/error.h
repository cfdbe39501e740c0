// Errors as values.
//
// An Error is an immutable chain of links, cheap to copy (one shared pointer). Each link has the
// full message of that level ("open ledger: permission denied") and optionally a sentinel
// identity or a typed detail. Callers add context with Wrap and recognise a cause anywhere in the
// chain with Is (sentinels, compared by address) or As (typed details).
//
// Thread-safety: an Error is immutable; copies may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qv::base {

// A fixed error identity. Declare as `inline constexpr Sentinel kErrX{"text"};` and compare with
// Error::Is; identity is the object's address, never its text.
struct Sentinel {
  std::string_view Text;
};

class Error;

// A typed error payload (RetryableError, HTTPStatusError, ...). Subclass it, override Message,
// and override Unwrap when the detail itself wraps a cause that Is/As should see through.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
  virtual const Error* Unwrap() const { return nullptr; }
};

class Error {
 public:
  // A plain error with the given text.
  static Error New(std::string text);
  // An error whose identity is the sentinel and whose text is the sentinel's text.
  static Error Of(const Sentinel& s);
  // An error carrying a typed detail; its text is detail->Message().
  static Error Of(std::shared_ptr<const ErrorDetail> d);
  template <class D, class... A>
  static Error Make(A&&... args) {
    return Of(std::make_shared<const D>(std::forward<A>(args)...));
  }
  // An error with an arbitrary full text (usually holding the cause's text somewhere inside) that
  // keeps `cause` recognisable to Is and As.
  static Error WithCause(std::string text, const Error& cause);

  // "context: <message>", keeping this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // The full text of this error, its causes' texts included (what formatting an Error prints).
  const std::string& Message() const;

  // True when the sentinel appears anywhere in the chain.
  bool Is(const Sentinel& s) const;
  // True when `other`'s outermost identity (sentinel or the same link) appears in the chain.
  bool Is(const Error& other) const;

  // The first detail of type D in the chain, or nullptr.
  template <class D>
  const D* As() const {
    for (const Link* l = link_.get(); l != nullptr;) {
      if (l->Detail) {
        if (auto* d = dynamic_cast<const D*>(l->Detail.get())) return d;
        if (const Error* inner = l->Detail->Unwrap()) {
          if (auto* d = inner->As<D>()) return d;
        }
      }
      l = l->Cause.get();
    }
    return nullptr;
  }

  // The next error down the chain, if any.
  std::optional<Error> Cause() const;

 private:
  struct Link {
    std::string Text;
    const base::Sentinel* Sentinel = nullptr;
    std::shared_ptr<const ErrorDetail> Detail;
    std::shared_ptr<const Link> Cause;
  };
  explicit Error(std::shared_ptr<const Link> l) : link_(std::move(l)) {}
  std::shared_ptr<const Link> link_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return Fail(Error::Of(s)); }

// fmt-style construction: Errorf("dispatch {} not found", id).
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// fmt-style wrapping with the cause placed anywhere: Wrapf(err, "read {}: {}", path, err).
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::WithCause(fmt::format(f, std::forward<A>(args)...), cause);
}

namespace internal {
inline Error WrapIf(Error e) { return e; }
inline Error WrapIf(Error e, std::string_view ctx) { return e.Wrap(ctx); }
}  // namespace internal

}  // namespace qv::base

namespace qv {
using base::Error;
using base::Errorf;
using base::Fail;
using base::Ok;
using base::Result;
using base::Sentinel;
using base::Status;
using base::Wrapf;
}  // namespace qv

template <>
struct fmt::formatter<qv::base::Error> {
  // The names fmt calls.
  // NOLINTBEGIN(readability-identifier-naming)
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const qv::base::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.Message());
  }
  // NOLINTEND(readability-identifier-naming)
};

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// QV_RETURN_IF_ERROR(status_expr [, "context"]): returns the error, wrapped with the context.
#define QV_RETURN_IF_ERROR(expr, ...)                                                          \
  do {                                                                                         \
    auto&& qv_st_ = (expr);                                                                    \
    if (!qv_st_) {                                                                             \
      return ::std::unexpected<::qv::base::Error>(                                             \
          ::qv::base::internal::WrapIf(std::move(qv_st_).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                          \
  } while (0)

// QV_ASSIGN_OR_RETURN(lhs, result_expr [, "context"]): lhs = *result, or return the error.
#define QV_ASSIGN_OR_RETURN(lhs, expr, ...) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_res_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)
#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ...)                                    \
  auto tmp = (expr);                                                                      \
  if (!tmp) {                                                                             \
    return ::std::unexpected<::qv::base::Error>(                                          \
        ::qv::base::internal::WrapIf(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  }                                                                                       \
  lhs = std::move(*tmp)
