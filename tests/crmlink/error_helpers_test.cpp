#include <gtest/gtest.h>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"

namespace crmlink {
namespace {

struct DecodeCase {
  const char* name;
  std::int64_t status;
  std::string body;
  std::string message;
  std::string errorCode;
  std::string errorMessage;
};

TEST(ParseSalesforceError, DecodesEachBodyShape) {
  const std::string soapFault =
      R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:sf="urn:fault.partner.soap.sforce.com"><soapenv:Body><soapenv:Fault><faultcode>sf:INVALID_LOGIN</faultcode><faultstring>INVALID_LOGIN: Invalid username</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>)";
  const DecodeCase cases[] = {
      {"only the first list element counts", 400,
       R"([{"message":"first","errorCode":"A"},{"message":"second","errorCode":"B"}])",
       "[crmlink] Error. http code: 400 Error Message:  first Error Code: A", "A", "first"},
      {"list element without errorCode", 404, R"([{"message":"gone"}])",
       "[crmlink] Error. http code: 404 Error Message:  gone Error Code: ", "", "gone"},
      {"null members count as absent", 400, R"([{"message":null,"errorCode":"X","other":1}])",
       "[crmlink] Error. http code: 400 Error Message:   Error Code: X", "X", ""},
      {"empty array is raw text", 400, "[]", "[]", "", ""},
      {"JSON null is raw text", 400, "null", "null", "", ""},
      {"JSON object is raw text", 400, R"({"message":"m"})", R"({"message":"m"})", "", ""},
      {"array of texts is raw text", 400, R"(["m"])", R"(["m"])", "", ""},
      {"a number message is raw text", 400, R"([{"message":3}])", R"([{"message":3}])", "", ""},
      {"a later element of the wrong shape is raw text", 400,
       R"([{"message":"a"},{"errorCode":[]}])", R"([{"message":"a"},{"errorCode":[]}])", "", ""},
      {"list followed by more text is raw text", 400, R"([{"message":"m"}] x)",
       R"([{"message":"m"}] x)", "", ""},
      {"SOAP fault", 500, soapFault,
       "[crmlink] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username Error "
       "Code: sf:INVALID_LOGIN",
       "sf:INVALID_LOGIN", "INVALID_LOGIN: Invalid username"},
      {"fault text untrimmed, entities and CDATA decoded", 500,
       "<E><Body><Fault><faultstring>  a &amp; <![CDATA[<b>]]> </faultstring>"
       "<faultcode>\n c \n</faultcode></Fault></Body></E>",
       "[crmlink] Error. http code: 500 Error Message:    a & <b>  Error Code: \n c \n", "\n c \n",
       "  a & <b> "},
      {"fault outside Body is not read", 500,
       "<E><Fault><faultstring>s</faultstring><faultcode>c</faultcode></Fault></E>",
       "[crmlink] Error. http code: 500 Error Message:   Error Code: ", "", ""},
      {"XML page without a fault", 404, "<html><body><p>Not found</p></body></html>",
       "[crmlink] Error. http code: 404 Error Message:   Error Code: ", "", ""},
      {"text, comment and doctype before the root are skipped", 502,
       "oops <!-- c --><!DOCTYPE E [<!ENTITY x \"y\">]><E><Body><Fault><faultcode>c</faultcode>"
       "</Fault></Body></E>",
       "[crmlink] Error. http code: 502 Error Message:   Error Code: c", "c", ""},
      {"text then one element matches", 503, "Note: <b>bold</b>",
       "[crmlink] Error. http code: 503 Error Message:   Error Code: ", "", ""},
      {"what follows the root is not read", 500,
       "<E><Body><Fault><faultcode>c</faultcode></Fault></Body></E></broken> <<< &",
       "[crmlink] Error. http code: 500 Error Message:   Error Code: c", "c", ""},
      {"empty body", 401, "", "", "", ""},
      {"plain text", 502, "Bad Gateway", "Bad Gateway", "", ""},
      {"HTML that is not well-formed", 500, "<html><body>Error<br></body></html>",
       "<html><body>Error<br></body></html>", "", ""},
      {"root that never ends", 500, "<a><b></b>", "<a><b></b>", "", ""},
      {"mismatched end tag", 500, "<a><b></a></b>", "<a><b></a></b>", "", ""},
      {"a bare less-than sign", 500, "1 < 2", "1 < 2", "", ""},
  };
  for (const auto& c : cases) {
    errors::Error err = ParseSalesforceError(c.status, c.body);
    const SalesforceError* sf = err.Payload<SalesforceError>();
    ASSERT_NE(sf, nullptr) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_EQ(sf->Message, c.message) << c.name;
    EXPECT_EQ(sf->HttpCode, c.status) << c.name;
    EXPECT_EQ(sf->ErrorCode, c.errorCode) << c.name;
    EXPECT_EQ(sf->ErrorMessage, c.errorMessage) << c.name;
  }
}

TEST(ErrAuthentication, IsRecognisedByIdentityNotByText) {
  errors::Error copy = ErrAuthentication();
  EXPECT_TRUE(copy.Is(ErrAuthentication()));
  EXPECT_EQ(copy.message(), "authentication failure");
  EXPECT_FALSE(errors::Error("authentication failure").Is(ErrAuthentication()));
  EXPECT_FALSE(ParseSalesforceError(401, "authentication failure").Is(ErrAuthentication()));
}

TEST(FirstElement, EndsWithTheRootsEnd) {
  struct {
    const char* text;
    std::optional<std::string_view> element;
  } cases[] = {
      {"<a/>tail", "<a/>"},
      {"x <a b='>'>t<c/><!-- </a> --></a><z>", "<a b='>'>t<c/><!-- </a> --></a>"},
      {"<?xml version=\"1.0\"?>\n<r><![CDATA[</r>]]></r>", "<r><![CDATA[</r>]]></r>"},
      {"no element", std::nullopt},
      {"<!-- never closed <a/>", std::nullopt},
      {"</a><b/>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::FirstElement(c.text), c.element) << c.text;
}

}  // namespace
}  // namespace crmlink
