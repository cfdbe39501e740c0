// Clone URLs as text: the identity a remote is cached under, and the removal of credentials
// (the user information of a URL) from anything that may end up in an error text or a log.
#pragma once

#include <string>
#include <string_view>

namespace qv::task::repos {

// The identity of a remote for the shared object cache. Surrounding white space is ignored. A URL
// with a scheme loses its user information and is written back in its standard form (scheme in
// lower case); an scp-like address ("user@host:path") loses the user name and the "@"; anything
// else (a local path) is its own identity. URLs that differ only in credentials share an identity.
std::string ObjectCacheIdentity(std::string_view url);

// The URL with the user information of a scheme URL removed; any other text is returned as is.
std::string StripURLUserInfo(std::string_view url);

// Free text (a command line, a message of git) with the user information removed from every
// "scheme://user:password@host" that appears in it.
std::string RedactURLCredentials(std::string_view text);

}  // namespace qv::task::repos
