// Beast's implementation, compiled once for the whole project: every target
// sees BOOST_BEAST_SEPARATE_COMPILATION (see ../CMakeLists.txt).
#include <boost/beast/src.hpp>
