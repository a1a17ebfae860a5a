#include "support/async.hpp"

namespace tavrin_test {

tavrin_platform::Runtime& runtime() {
  static tavrin_platform::Runtime rt(4);
  return rt;
}

}  // namespace tavrin_test
