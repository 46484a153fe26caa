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

// A cursor over CSV text that knows the line and column it is at, for the
// error messages.
class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  base::Result<std::vector<Record>> Records() {
    std::vector<Record> records;
    while (pos_ < data_.size()) {
      // Empty lines carry no record.
      if (size_t end = lineEndAt(pos_)) {
        pos_ += end;
        newLine(pos_);
        continue;
      }
      const int recordLine = line_;
      auto record = nextRecord();
      if (!record) return record.error();
      if (!records.empty() && record->size() != records.front().size()) {
        return base::Error(fmt::format("record on line {}: wrong number of fields (got {}, header has {})",
                                       recordLine, record->size(), records.front().size()));
      }
      records.push_back(std::move(*record));
    }
    return records;
  }

 private:
  size_t column(size_t at) const { return at - lineStart_ + 1; }

  void newLine(size_t next) {
    ++line_;
    lineStart_ = next;
  }

  bool more() const { return pos_ < data_.size(); }

  // Length of the line end at `at`: a line feed, a carriage return and line
  // feed, or a carriage return that ends the data (an editor's or a
  // transfer's cut-off CRLF, which must not become part of the last field).
  size_t lineEndAt(size_t at) const {
    const size_t n = data_.size();
    if (at >= n) return 0;
    if (data_[at] == '\n') return 1;
    if (data_[at] == '\r' && (at + 1 == n || data_[at + 1] == '\n')) return at + 1 == n ? 1 : 2;
    return 0;
  }

  // The fields up to the end of the line or of the data, which it passes.
  base::Result<Record> nextRecord() {
    Record record;
    for (;;) {
      std::string field;
      auto err = more() && data_[pos_] == '"' ? quotedField(field) : plainField(field);
      if (err) return *err;
      record.push_back(std::move(field));
      if (more() && data_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // End of the record: a line end or the end of the data.
      if (more()) {
        pos_ += lineEndAt(pos_);
        newLine(pos_);
      }
      return record;
    }
  }

  // A field in quotes, from its opening quote to just past the closing one.
  base::Status quotedField(std::string& field) {
    const int quoteLine = line_;
    const size_t quoteColumn = column(pos_);
    ++pos_;
    bool closed = false;
    while (more() && !closed) {
      const char c = data_[pos_++];
      if (c != '"') {
        field.push_back(c);
        if (c == '\n') newLine(pos_);
      } else if (more() && data_[pos_] == '"') {
        field.push_back('"');
        ++pos_;
      } else {
        closed = true;
      }
    }
    if (!closed) return parseError(quoteLine, quoteColumn, "quoted field is not terminated");
    const bool atEnd = !more() || data_[pos_] == ',' || lineEndAt(pos_) != 0;
    if (!atEnd) return parseError(line_, column(pos_), "extraneous \" after a quoted field");
    return std::nullopt;
  }

  // A field without quotes, up to a comma or the end of the line.
  base::Status plainField(std::string& field) {
    while (more() && data_[pos_] != ',' && lineEndAt(pos_) == 0) {
      if (data_[pos_] == '"') return parseError(line_, column(pos_), "bare \" in non-quoted field");
      field.push_back(data_[pos_++]);
    }
    return std::nullopt;
  }

  std::string_view data_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t lineStart_ = 0;
};

}  // namespace

base::Result<std::vector<Record>> ParseRecords(std::string_view data) { return Parser(data).Records(); }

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

namespace internal {

base::Result<std::vector<Record>> parseNonEmpty(std::string_view data) {
  // A byte-order mark before a quoted first header would otherwise make the
  // quote a bare one.
  if (data.substr(0, kBOM.size()) == kBOM) data.remove_prefix(kBOM.size());
  auto records = ParseRecords(data);
  if (!records) return records.error();
  if (records->empty()) return base::Error("empty csv file given");
  return records;
}

}  // namespace internal
}  // namespace orvane::csv
