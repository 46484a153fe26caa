#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace orvane::csv {

// One record: its fields in column order.
using Record = std::vector<std::string>;

// Parses RFC 4180 text: fields separated by ",", records by LF or CRLF,
// quoted fields may hold commas, line ends and doubled quotes. Empty lines
// are skipped. Every record must have as many fields as the first one.
// Errors name the line (and column) where the record went wrong.
base::Result<std::vector<Record>> ParseRecords(std::string_view data);

// Writes records with LF line ends, quoting only the fields that need it.
std::string EncodeRecords(const std::vector<Record>& records);

// A field is quoted when it contains a comma, a double quote, CR or LF, or
// begins with white space.
bool FieldNeedsQuotes(std::string_view field);

// For each wanted header, the index of the header cell naming it, or -1.
// A cell names a header when it equals it exactly, after trimming white
// space, after removing the zero-width characters U+200B, U+200C, U+200D and
// U+FEFF, or after both. Case matters; the rightmost matching cell wins.
std::vector<int> MapHeader(const Record& header, const std::vector<std::string_view>& wanted);

// One written and read column of a row type: its header and the text member
// that holds it. Members without a column are neither read nor written.
template <typename T>
struct Column {
  std::string_view header;
  std::string T::*field;
};

// Specialise for each row type:
//   template <> struct RowTraits<MyRow> {
//     static std::vector<Column<MyRow>> Columns();  // in field order
//   };
template <typename T>
struct RowTraits;

// Decodes a whole file's bytes into rows of T, mapping columns by header;
// `header`, when given, receives the header row as read.
template <typename T>
base::Result<std::vector<T>> UnmarshalBytes(std::string_view data, Record* header = nullptr);

// Encodes rows of T: the header row, then one record per row.
template <typename T>
std::string MarshalBytes(const std::vector<T>& rows);

template <typename T>
base::Result<std::vector<T>> ReadFile(const std::string& path);

// Creates (0644) or truncates `path` and writes the rows.
template <typename T>
base::Status WriteFile(const std::vector<T>& rows, const std::string& path);

// ---- implementation ----

namespace internal {
// Records of `data` after a leading UTF-8 byte-order mark, or
// "empty csv file given" when there is none.
base::Result<std::vector<Record>> parseNonEmpty(std::string_view data);
}  // namespace internal

template <typename T>
base::Result<std::vector<T>> UnmarshalBytes(std::string_view data, Record* header) {
  auto records = internal::parseNonEmpty(data);
  if (!records) return records.error();
  if (header != nullptr) *header = records->front();
  const auto columns = RowTraits<T>::Columns();
  std::vector<std::string_view> headers;
  headers.reserve(columns.size());
  for (const auto& c : columns) headers.push_back(c.header);
  const std::vector<int> index = MapHeader(records->front(), headers);

  std::vector<T> rows;
  rows.reserve(records->size() - 1);
  for (size_t r = 1; r < records->size(); ++r) {
    Record& record = (*records)[r];
    T row{};
    for (size_t c = 0; c < columns.size(); ++c) {
      if (index[c] >= 0) row.*(columns[c].field) = std::move(record[static_cast<size_t>(index[c])]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

template <typename T>
std::string MarshalBytes(const std::vector<T>& rows) {
  const auto columns = RowTraits<T>::Columns();
  std::vector<Record> records;
  records.reserve(rows.size() + 1);
  Record header;
  for (const auto& c : columns) header.emplace_back(c.header);
  records.push_back(std::move(header));
  for (const T& row : rows) {
    Record record;
    record.reserve(columns.size());
    for (const auto& c : columns) record.push_back(row.*(c.field));
    records.push_back(std::move(record));
  }
  return EncodeRecords(records);
}

template <typename T>
base::Result<std::vector<T>> ReadFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  return UnmarshalBytes<T>(*data);
}

template <typename T>
base::Status WriteFile(const std::vector<T>& rows, const std::string& path) {
  return base::WriteFileAtomic(path, MarshalBytes(rows));
}

}  // namespace orvane::csv
