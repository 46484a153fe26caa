#include "csv/csv.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::csv {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

base::Error parseError(int line, size_t column, std::string_view what) {
  return base::Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

std::string removeZeroWidth(std::string_view s) {
  static constexpr std::string_view kZeroWidth[] = {"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D",
                                                    "\xEF\xBB\xBF"};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool skipped = false;
    for (std::string_view z : kZeroWidth) {
      if (s.substr(i, z.size()) == z) {
        i += z.size();
        skipped = true;
        break;
      }
    }
    if (!skipped) out.push_back(s[i++]);
  }
  return out;
}

bool namesHeader(std::string_view cell, std::string_view header) {
  if (cell == header || base::TrimSpace(cell) == header) return true;
  const std::string stripped = removeZeroWidth(cell);
  return stripped == header || base::TrimSpace(stripped) == header;
}

}  // namespace

base::Result<std::vector<Record>> ParseRecords(std::string_view data) {
  std::vector<Record> records;
  const size_t n = data.size();
  size_t pos = 0;
  int line = 1;
  size_t lineStart = 0;
  auto column = [&](size_t at) { return at - lineStart + 1; };
  auto newLine = [&](size_t next) {
    ++line;
    lineStart = next;
  };
  // Length of the line end at `at`: a line feed, a carriage return and line
  // feed, or a carriage return that ends the data (an editor's or a
  // transfer's cut-off CRLF, which must not become part of the last field).
  auto lineEndAt = [&](size_t at) -> size_t {
    if (at >= n) return 0;
    if (data[at] == '\n') return 1;
    if (data[at] == '\r' && (at + 1 == n || data[at + 1] == '\n')) return at + 1 == n ? 1 : 2;
    return 0;
  };

  while (pos < n) {
    // Empty lines carry no record.
    if (size_t end = lineEndAt(pos)) {
      pos += end;
      newLine(pos);
      continue;
    }

    const int recordLine = line;
    Record record;
    for (;;) {
      std::string field;
      if (pos < n && data[pos] == '"') {
        const int quoteLine = line;
        const size_t quoteColumn = column(pos);
        ++pos;
        bool closed = false;
        while (pos < n) {
          char c = data[pos];
          if (c == '"') {
            if (pos + 1 < n && data[pos + 1] == '"') {
              field.push_back('"');
              pos += 2;
              continue;
            }
            ++pos;
            closed = true;
            break;
          }
          field.push_back(c);
          ++pos;
          if (c == '\n') newLine(pos);
        }
        if (!closed) {
          return base::Error(fmt::format("parse error on line {}, column {}: quoted field is not terminated",
                                         quoteLine, quoteColumn));
        }
        const bool atEnd = pos >= n || data[pos] == ',' || lineEndAt(pos) != 0;
        if (!atEnd) return parseError(line, column(pos), "extraneous \" after a quoted field");
      } else {
        while (pos < n && data[pos] != ',' && lineEndAt(pos) == 0) {
          if (data[pos] == '"') return parseError(line, column(pos), "bare \" in non-quoted field");
          field.push_back(data[pos]);
          ++pos;
        }
      }
      record.push_back(std::move(field));
      if (pos < n && data[pos] == ',') {
        ++pos;
        continue;
      }
      // End of the record: a line end or the end of the data.
      if (pos < n) {
        pos += lineEndAt(pos);
        newLine(pos);
      }
      break;
    }

    if (!records.empty() && record.size() != records.front().size()) {
      return base::Error(fmt::format("record on line {}: wrong number of fields (got {}, header has {})",
                                     recordLine, record.size(), records.front().size()));
    }
    records.push_back(std::move(record));
  }
  return records;
}

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  const char first = field.front();
  return first == ' ' || first == '\t' || first == '\v' || first == '\f';
}

std::string EncodeRecords(const std::vector<Record>& records) {
  std::string out;
  for (const Record& record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i > 0) out.push_back(',');
      const std::string& field = record[i];
      if (!FieldNeedsQuotes(field)) {
        out += field;
        continue;
      }
      out.push_back('"');
      for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  return out;
}

std::vector<int> MapHeader(const Record& header, const std::vector<std::string_view>& wanted) {
  std::vector<int> index(wanted.size(), -1);
  for (size_t cell = 0; cell < header.size(); ++cell) {
    for (size_t w = 0; w < wanted.size(); ++w) {
      if (namesHeader(header[cell], wanted[w])) index[w] = static_cast<int>(cell);
    }
  }
  return index;
}

namespace detail {

base::Result<std::vector<Record>> parseNonEmpty(std::string_view data) {
  // A byte-order mark before a quoted first header would otherwise make the
  // quote a bare one.
  if (data.substr(0, kBOM.size()) == kBOM) data.remove_prefix(kBOM.size());
  auto records = ParseRecords(data);
  if (!records) return records.error();
  if (records->empty()) return base::Error("empty csv file given");
  return records;
}

}  // namespace detail
}  // namespace orvane::csv
