#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <string>

namespace fernlog {

// The timestamp text of one moment in the given style (see makeLogTimestamp).
std::string formatLogTimestamp(const boost::posix_time::ptime& moment, int style);

}  // namespace fernlog
