#pragma once
// The two values of the state report that come from outside the app: the
// enrollment record as the page may see it, and the collector's status answer.
#include <string_view>

#include "records/json.h"

namespace drovik {

// The enrollment record reduced to the keys the page may see, in byte order;
// "local_token" and every unknown key are left out.
Json host_object(const Json& record);

// The collector's answer as reported: its JSON value for a 2xx status, null for
// any other status and for a body that is not one JSON value (nested too deep
// included).
Json collector_answer(int status, std::string_view body);

}  // namespace drovik
