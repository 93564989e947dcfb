#include "localdev/tar.h"

#include <algorithm>
#include <array>

#include "core/error.h"

namespace molv::localdev {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameBytes = 100;
// The largest size an 11-digit octal field holds.
constexpr std::uint64_t kMaxOctalSize = (std::uint64_t{1} << 33) - 1;

// width - 1 octal digits, zero-padded, then NUL.
void octal(char* field, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

bool plainName(std::string_view name) {
  return name.size() <= kNameBytes && std::all_of(name.begin(), name.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x80;
         });
}

// The name as a header field holds it: at most 100 bytes, non-ASCII bytes as "_"; the extended
// header carries the real one.
std::string fieldName(std::string_view name) {
  std::string field(name.substr(0, kNameBytes));
  for (char& c : field) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  return field;
}

// One "length key=value\n" record, whose length counts itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t rest = key.size() + value.size() + 3;  // blank, "=", line feed
  std::size_t length = rest + 1;
  while (std::to_string(length).size() + rest != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

void tarWriter::header(std::string_view name, std::uint32_t mode, std::uint64_t size, char type) {
  if (size > kMaxOctalSize) throw Error("tar: entry too large");
  if (!plainName(name)) {
    const std::string record = paxRecord("path", name);
    const std::size_t slash = name.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? "" : name.substr(0, slash + 1);
    const std::string_view base = name.substr(slash == std::string_view::npos ? 0 : slash + 1);
    header(
        fieldName(std::string(dir) + "PaxHeaders.0/" + std::string(base)), 0, record.size(), 'x');
    out_.Append(record);
    Pad();
  }
  std::array<char, kBlock> b{};
  const std::string field = fieldName(name);
  std::copy(field.begin(), field.end(), b.begin());
  octal(&b[100], 8, mode);
  octal(&b[108], 8, 0);  // uid
  octal(&b[116], 8, 0);  // gid
  octal(&b[124], 12, size);
  octal(&b[136], 12, 0);  // mtime: the epoch
  b[156] = type;
  std::copy_n(
      "ustar\0"
      "00",
      8,
      &b[257]);
  octal(&b[329], 8, 0);  // device major
  octal(&b[337], 8, 0);  // device minor
  // The checksum counts its own field as blanks.
  std::fill_n(&b[148], 8, ' ');
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  octal(&b[148], 7, sum);
  b[155] = ' ';
  out_.Append(std::string_view(b.data(), b.size()));
}

void tarWriter::Directory(std::string_view name, std::uint32_t mode) { header(name, mode, 0, '5'); }

void tarWriter::FileHeader(std::string_view name, std::uint32_t mode, std::uint64_t size) {
  header(name, mode, size, '0');
}

void tarWriter::zeros(std::size_t n) {
  static constexpr std::array<char, 2 * kBlock> kZeros{};
  out_.Append(std::string_view(kZeros.data(), n));
}

void tarWriter::Pad() { zeros((kBlock - out_.Size() % kBlock) % kBlock); }

void tarWriter::Close() {
  zeros(2 * kBlock);
  out_.Close();
}

}  // namespace molv::localdev
