/*
 * Builds npm-style packages in memory. PackageEntries lists the files, TarBytes lays each out as a
 * 512-byte ustar header plus padded data, Gzip compresses the result through libarchive, and
 * Integrity hashes the finished bytes. TarBytes does not validate entries, so odd types, names and
 * links go in as given, up to their field widths.
 */
#include "tests/support/tarball.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"

namespace qv::host::updater::testutil {

namespace {

// Fills from the last digit back and ends with a NUL: 0644 in width 8 gives 0000644. Digits beyond
// width - 1 are dropped.
void PutOctal(std::string& block, size_t off, size_t width, uint64_t value) {
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i-- > 0;) {
    digits[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  std::memcpy(block.data() + off, digits.data(), digits.size());
  block[off + width - 1] = '\0';
}

// Text longer than the field is cut; shorter text relies on the block being zeroed beforehand.
void PutText(std::string& block, size_t off, size_t width, std::string_view s) {
  std::memcpy(block.data() + off, s.data(), std::min(width, s.size()));
}

}  // namespace

std::string TarBytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    std::string h(512, '\0');
    PutText(h, 0, 100, e.Name);
    PutOctal(h, 100, 8, e.Mode);
    PutOctal(h, 108, 8, 0);
    PutOctal(h, 116, 8, 0);
    PutOctal(h, 124, 12, e.Data.size());
    PutOctal(h, 136, 12, 1700000000);
    h[156] = e.Type;
    PutText(h, 157, 100, e.Link);
    PutText(h, 257, 6, std::string_view("ustar\0", 6));
    PutText(h, 263, 2, "00");
    // The checksum is summed with its own field read as eight spaces, so this must come after the
    // other fields are set.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[8];
    // A sum of 5000 becomes 011610, followed by a NUL and a space.
    std::snprintf(chk, sizeof chk, "%06o", sum);
    std::memcpy(h.data() + 148, chk, 7);
    h[155] = ' ';
    out += h;
    out += e.Data;
    // Pads to a full block: 700 bytes get 324 zeros, and the outer modulo makes 512 get none.
    out.append((512 - e.Data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string Gzip(std::string_view data) {
  // libarchive's raw format with the gzip filter: a plain gzip stream of the bytes.
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  // Without this libarchive would pad the last output block with zeros after the gzip stream.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out;
  auto append = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) std::abort();
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  if (archive_write_header(a, e) != ARCHIVE_OK) std::abort();
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(a, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Closing flushes what the compressor still holds, so out is complete only from here.
  if (archive_write_close(a) != ARCHIVE_OK) std::abort();
  archive_entry_free(e);
  archive_write_free(a);
  return out;
}

std::string TarGz(const std::vector<TarEntry>& entries) { return Gzip(TarBytes(entries)); }

std::vector<TarEntry> PackageEntries(const std::string& version,
                                     const std::map<std::string, std::string>& binaries,
                                     const std::string& name) {
  std::vector<TarEntry> entries;
  entries.push_back({"package/package.json", '0',
                     R"({"name":")" + name + R"(","version":")" + version + R"("})"});
  for (const auto& [file, data] : binaries)
    entries.push_back({"package/vendor/" + file, '0', data, "", 0755});
  return entries;
}

std::string Integrity(std::string_view tarball) {
  return "sha512-" + base::hash::Sha512Base64(tarball);
}

}  // namespace qv::host::updater::testutil
