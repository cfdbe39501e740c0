/*
 * Builds the links behind Error and searches them. Wrapping puts a new link in front and shares
 * the old chain, while both forms of Is walk from the outermost link down the causes. The code
 * dereferences link_ unchecked, so a moved-from Error must not be used.
 */
#include "base/error.h"

namespace qv::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Link>(Link{std::move(text), nullptr, nullptr, nullptr}));
}

Error Error::Of(const Sentinel& s) {
  return Error(std::make_shared<const Link>(Link{std::string(s.Text), &s, nullptr, nullptr}));
}

Error Error::Of(std::shared_ptr<const ErrorDetail> d) {
  // The text is read before d is moved into the link; a null d gives "unknown error" and no
  // detail.
  std::string text = d ? d->Message() : std::string("unknown error");
  return Error(std::make_shared<const Link>(Link{std::move(text), nullptr, std::move(d), nullptr}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Link>(Link{std::move(text), nullptr, nullptr, cause.link_}));
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  // The 2 is for ": ", so "open ledger" around "thing a failed" reserves 11 + 2 + 14 = 27
  // characters.
  text.reserve(context.size() + 2 + link_->Text.size());
  text.append(context).append(": ").append(link_->Text);
  return WithCause(std::move(text), *this);
}

const std::string& Error::Message() const { return link_->Text; }

bool Error::Is(const Sentinel& s) const {
  for (const Link* l = link_.get(); l != nullptr; l = l->Cause.get()) {
    if (l->Sentinel == &s) return true;
    if (l->Detail) {
      // A detail's own error is searched, recursively, before the next cause.
      if (const Error* inner = l->Detail->Unwrap(); inner != nullptr && inner->Is(s)) return true;
    }
  }
  return false;
}

bool Error::Is(const Error& other) const {
  // Separately made errors match if they share a sentinel; without one, only the very same link
  // matches, never equal text.
  if (other.link_->Sentinel != nullptr) return Is(*other.link_->Sentinel);
  for (const Link* l = link_.get(); l != nullptr; l = l->Cause.get()) {
    if (l == other.link_.get()) return true;
    if (l->Detail) {
      if (const Error* inner = l->Detail->Unwrap(); inner != nullptr && inner->Is(other))
        return true;
    }
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!link_->Cause) return std::nullopt;
  return Error(link_->Cause);
}

}  // namespace qv::base
