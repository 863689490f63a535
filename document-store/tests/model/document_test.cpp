// Documents: accessors, content view, hash input, decoding and the root of
// an encoded edit.
#include <gtest/gtest.h>

#include "doc_cbor.hpp"
#include "domain.hpp"
#include "hex.hpp"
#include "store.hpp"

using cbor::CborValue;
using domain::Document;

TEST(DocumentTest, Builds) {
  Document d;
  d.set("title", CborValue::text("a"));
  EXPECT_EQ(d.get("title")->as_text()->c_str(), std::string("a"));
}
