// Every parser of what a client sends, fed arbitrary bytes: request
// targets, queries, cookies, dates, SCGI requests, FastCGI parameters and
// signed cookie values. None may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "web/cgi_fronts.h"
#include "web/context.h"
#include "web/request.h"
#include "web/server.h"
#include "web/web_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  web::Url url;
  web::ParseRequestTarget(in, &url);
  web::Values values;
  web::ParseQuery(in, &values);
  web::Request request;
  request.header.Add("Cookie", std::string(in));
  request.Cookies();
  request.method = "POST";
  request.header.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::string(in);
  request.ParseForm();
  web::ParseHttpDate(in);
  web::CleanPath(in);
  web::ReadScgiRequest(in);
  std::map<std::string, std::string> params;
  if (web::DecodeFcgiParams(in, &params).ok()) web::RequestFromCgi(params);
  web::VerifyCookieValue("fuzz secret", in, 1700000000);
  return 0;
}
