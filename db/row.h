// The current row of a result set, with strict column readers.
//
// A reader converts the column into its destination or fails: NULL never
// reads as a zero value. Integers and texts convert into each other
// (decimal digits); a boolean accepts 0 and 1 and the usual texts of true
// and false; a one-byte integer accepts 0 to 255. A real reads into an
// integer only when it has no fraction.
#ifndef ZEL_DB_ROW_H_
#define ZEL_DB_ROW_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "db_connector/connection.h"
#include "db_connector/value.h"

namespace db {

class Row {
 public:
  explicit Row(const db_connector::Statement& stmt) : stmt_(stmt) {}

  int ColumnCount() const { return stmt_.ColumnCount(); }
  // The column in the engine's own type.
  db_connector::Value Column(int index) const;

  // Each reader leaves the destination unchanged when it fails.
  base::Error Read(int index, std::int64_t& out) const;
  base::Error Read(int index, int& out) const;
  base::Error Read(int index, std::uint8_t& out) const;
  base::Error Read(int index, bool& out) const;
  base::Error Read(int index, double& out) const;
  base::Error Read(int index, std::string& out) const;
  base::Error Read(int index, db_connector::Value& out) const;

  // Reads the columns 0, 1, ... into the destinations, in order. Stops at
  // the first failure; the destinations read before it keep their values.
  template <typename... Ts>
  base::Error Scan(Ts&... dests) const {
    base::Error err;
    int index = 0;
    ((err.ok() ? (err = ScanOne(index++, dests), 0) : 0), ...);
    return err;
  }

 private:
  template <typename T>
  base::Error ScanOne(int index, T& dest) const {
    if (index >= ColumnCount()) {
      return base::Error::Format("expected at least {} columns, the row has {}", index + 1,
                                 ColumnCount());
    }
    return Read(index, dest);
  }

  base::Error Failure(int index, const db_connector::Value& v, std::string_view into) const;

  const db_connector::Statement& stmt_;
};

}  // namespace db

#endif  // ZEL_DB_ROW_H_
