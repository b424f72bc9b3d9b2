// Boost.JSON compiled once for the tests that read JSON (Prometheus's answers,
// the sample dashboard); they include <boost/json.hpp>.
#include <boost/json/src.hpp>
