// A database for measuring the device list: the shipped schema with 20
// models, each with one physical device, two child devices, a lighting
// template and three configurations, all linked to the current user; the
// current user holds a token.
#ifndef ZEL_DB_TESTDATA_TWENTY_DEVICES_H_
#define ZEL_DB_TESTDATA_TWENTY_DEVICES_H_

#include <string>

#include "db/testdata/test_database.h"

namespace db::testing {

class TwentyDevices {
 public:
  static constexpr int kFirstProductId = 4000;

  TwentyDevices() {
    // Write-ahead logging, as the service runs it.
    std::string sql = "PRAGMA journal_mode=WAL; insert into central_auth_tokens (access_token, refresh_token, user_id) values ('a', 'r', 1);";
    for (int i = 0; i < 20; ++i) {
      int id = 100 + i;
      int pid = kFirstProductId + i;
      sql += "insert into devices (id, product_id, name, full_name) values (" + std::to_string(id) + ", " +
             std::to_string(pid) + ", 'm" + std::to_string(i) + "', 'Model " + std::to_string(i) + "');";
      sql += "insert into physical_devices (product_id, name, full_name, firmware_version) values (" +
             std::to_string(pid) + ", 'p', 'P', '1.0');";
      sql += "insert into devices_to_physical_devices values (" + std::to_string(pid) + ", " + std::to_string(pid) +
             ");";
      sql += "insert into child_devices (id, name, full_name, is_default, parent_device_id) values (" +
             std::to_string(1000 + 2 * i) + ", 'c', 'C', 1, " + std::to_string(id) + "), (" +
             std::to_string(1001 + 2 * i) + ", 'd', 'D', 0, " + std::to_string(id) + ");";
      sql += "insert into lighting_templates_per_device values (" + std::to_string(id) + ", 'solid_white');";
      sql += "insert into users_devices (user_id, device_id, optimized_for) values (1, " + std::to_string(id) +
             ", " + std::to_string(1001 + 2 * i) + ");";
      for (int c = 0; c < 3; ++c) {
        sql += "insert into configurations (id, device_id, user_id, name) values ('c" + std::to_string(i) + "-" +
               std::to_string(c) + "', " + std::to_string(id) + ", 1, 'Config " + std::to_string(c) + "');";
      }
    }
    error_ = db_.Exec(sql);
  }
  bool ok() const { return db_.error().ok() && error_.ok(); }

 private:
  TempDatabase db_{DefaultSchema()};
  base::Error error_;
};


}  // namespace db::testing

#endif  // ZEL_DB_TESTDATA_TWENTY_DEVICES_H_
