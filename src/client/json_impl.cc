// Boost.JSON's compiled part, built once into the client library (the Boost
// package ships JSON header-only).
#include <boost/json/src.hpp>
