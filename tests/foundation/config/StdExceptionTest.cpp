/*
 * Verifies that ConvertStdExceptions runs a callable, passes on its result and turns each standard
 * exception raised by the parameter code into a CStdException. Each case pairs a failure with the
 * category and message it must come out as. Memory exceptions and exceptions that are already
 * CStdException must pass through unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/config/ParamSet.h"
#include "foundation/config/StdException.h"

using namespace Quorvane::QVAutolink::Protocol;

// Each kind of failure of the parameter sets leaves ConvertStdExceptions as a CStdException of its
// category with a copy of its message.
TEST(StdExceptionTest, ParameterSetFailuresBecomeTheirCategory) {
  struct Case {
    const char* what;
    std::function<void()> body;
    int category;
    std::string message;
  };
  // With this 65,522-byte string the set reaches 65,535 after AddInt32, so the following AddInt8
  // overflows.
  const std::string filler(65522, 'f');
  const Case cases[] = {
      {"id above 31", [] { CInt8Parameter(32); }, CStdException::kInvalidArgument,
       "Specified tag value exceeds maximum."},
      {"missing child", [] { CParamSet(0).GetInt32(2, 0); }, CStdException::kLogicError,
       "Specified parameter not found in parameter set."},
      {"full set",
       [&] {
         CParamSet set(0);
         set.Add(std::make_unique<CStringParameter>(1, filler.data(), static_cast<unsigned short>(filler.size())));
         set.AddInt32(2, 1);
         set.AddInt8(3, 1);
       },
       CStdException::kOverflowError, "Parameter set exceeds maximum size."},
      {"short payload", [] { CInt32Parameter(1).FromString("\x01"); }, CStdException::kStreamFailure, ""},
      {"another standard exception", [] { throw std::runtime_error("elsewhere"); }, CStdException::kStdException,
       "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      ConvertStdExceptions(c.body);
      ADD_FAILURE() << "nothing thrown";
    } catch (const CStdException& e) {
      EXPECT_EQ(e.GetCategory(), c.category);
      ASSERT_NE(e.GetMessage(), nullptr);
      if (c.category == CStdException::kStreamFailure) {
        // The message comes from the standard library stream, so only its presence is checked.
        EXPECT_NE(std::string(e.GetMessage()), "");  // the stream's own text
      } else {
        EXPECT_STREQ(e.GetMessage(), c.message.c_str());
      }
      const CStdException copy = e;  // its own copy of the message
      // A different pointer shows that the copy owns its own message buffer.
      EXPECT_NE(copy.GetMessage(), e.GetMessage());
      EXPECT_STREQ(copy.what(), e.what());
    }
  }
}

// A memory exception and an exception already converted pass unchanged; so does a result.
TEST(StdExceptionTest, MemoryExceptionsAndResultsPassUnchanged) {
  EXPECT_THROW(ConvertStdExceptions([] { throw std::bad_alloc(); }), std::bad_alloc);
  try {
    // The inner CStdException keeps its category and text instead of being wrapped again.
    ConvertStdExceptions([] { throw CStdException(std::overflow_error("first")); });
  } catch (const CStdException& e) {
    EXPECT_EQ(e.GetCategory(), CStdException::kOverflowError);
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(ConvertStdExceptions([] { return 7; }), 7);
}
