// The update check against a real loopback HTTP server, and the reading of its answer.
#include "services/update_service.h"

#include "support/async.h"
#include "support/raw_http_server.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <cmath>
#include <limits>
#include <memory>

using namespace korvalen;
using namespace std::chrono_literals;

namespace {

using test::RawHttpServer;

// An answer without Content-Length, its end marked by the closed connection.
QByteArray undeclared(int status, const QByteArray& body) {
    // With no length announced, a reader can enforce a size limit only by counting the bytes as
    // they arrive.
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

// A complete, valid answer, so where it is refused the cause is the status, size or delay under
// test. The relative address and the non-ASCII notes exercise joining to the base and UTF-8
// decoding.
const QByteArray offer = R"({"current_version":"0.2.8","latest_version":"0.3.0","update_available":true,)"
                         R"("mandatory":false,"notes":"修复","size":123,"download_url":"/dl/client.dmg"})";

}  // namespace

// The two flags are true only for a JSON true: the text "true" and the number 1 both read as
// false. Text members turn other values into their JSON text, so 3 becomes "3", while null or a
// missing member gives an empty string.
TEST(UpdateInfo, ReadsEveryMemberByTheConversionRules) {
    struct Case {
        const char* json;
        const char* base;
        const char* latest;
        bool available;
        bool mandatory;
        std::optional<qint64> size;  // none: unknown
        const char* download;
        const char* notes;
    };
    // An address with a leading slash is joined to the base by a single slash, whether or not the
    // base ends in one; "dl/client.dmg" and a full https address are kept as they are. Sizes are
    // cut towards zero, so 12.9 gives 12 and -3.7 gives -3, not -4.
    const Case cases[] = {
        {R"({"latest_version":"1.0","update_available":true,"size":12,"download_url":"/dl/a.dmg"})",
         "http://host:8000", "1.0", true, false, 12, "http://host:8000/dl/a.dmg", ""},
        {R"({"update_available":true,"download_url":"/dl/a.dmg"})", "http://host:8000/", "", true, false, std::nullopt,
         "http://host:8000/dl/a.dmg", ""},
        {R"({"download_url":"dl/client.dmg"})", "http://host:8000", "", false, false, std::nullopt, "dl/client.dmg", ""},
        {R"({"download_url":"https://cdn.example/a.dmg"})", "http://h", "", false, false, std::nullopt, "https://cdn.example/a.dmg", ""},
        {R"({"update_available":"true","mandatory":1})", "http://h", "", false, false, std::nullopt, "", ""},
        {R"({"update_available":null,"mandatory":true,"latest_version":null})", "http://h", "", false, true, std::nullopt, "", ""},
        {R"({"latest_version":3,"notes":true})", "http://h", "3", false, false, std::nullopt, "", "true"},
        {R"({"notes":{"a":[1,2]}})", "http://h", "", false, false, std::nullopt, "", R"({"a":[1,2]})"},
        {R"({"size":12.9})", "http://h", "", false, false, 12, "", ""},
        {R"({"size":-3.7})", "http://h", "", false, false, -3, "", ""},
        {R"({"size":"12"})", "http://h", "", false, false, std::nullopt, "", ""},
        {R"({"size":null})", "http://h", "", false, false, std::nullopt, "", ""},
        // Finite, whole, but beyond 64 bits: unknown, the rest of the answer stands.
        {R"({"update_available":true,"size":1e300})", "http://h", "", true, false, std::nullopt, "", ""},
        {R"({"update_available":true,"size":18446744073709551615})", "http://h", "", true, false, std::nullopt, "", ""},
        {R"({"update_available":true,"size":-9.3e18})", "http://h", "", true, false, std::nullopt, "", ""},
        {R"({"size":9007199254740992.0})", "http://h", "", false, false, 9007199254740992, "", ""},
        {R"({"download_url":""})", "http://h", "", false, false, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const UpdateInfo info = UpdateInfo::fromJson(Json::parse(c.json), QString::fromUtf8(c.base));
        EXPECT_EQ(info.latestVersion, QString::fromUtf8(c.latest));
        EXPECT_EQ(info.updateAvailable, c.available);
        EXPECT_EQ(info.mandatory, c.mandatory);
        // Compared as optionals: an unknown size equals only an empty one, so a 0 in its place
        // would fail here.
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.downloadUrl, QString::fromUtf8(c.download));
        EXPECT_EQ(info.notes, QString::fromUtf8(c.notes));
    }
}

// Unlike 1e300, which only leaves the size unknown, infinity and NaN make the whole conversion
// throw. JSON text cannot express either, so the member is set directly on the object.
TEST(UpdateInfo, ASizeThatCannotBeMadeWholeFailsTheConversion) {
    Json json = Json::object();
    json["size"] = std::numeric_limits<double>::infinity();
    EXPECT_ANY_THROW(UpdateInfo::fromJson(json, "http://h"));
    json["size"] = std::nan("");
    EXPECT_ANY_THROW(UpdateInfo::fromJson(json, "http://h"));
}

TEST(UpdateService, AnOfferedUpdateIsReadFromTheAnswer) {
    RawHttpServer server(RawHttpServer::answer(200, offer));
    const auto update = test::await(UpdateService::check(server.base()));
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->latestVersion, "0.3.0");
    EXPECT_EQ(update->notes, QString::fromUtf8("修复"));
    EXPECT_EQ(update->size, 123);
    EXPECT_EQ(update->downloadUrl, server.base() + "/dl/client.dmg");
    // Must hold before front(), which is undefined on an empty list. It also shows that one check
    // sends one request.
    ASSERT_EQ(server.requests.size(), 1);
    const QByteArray& request = server.requests.front();
    // Only the request line is compared, up to the first CRLF. The platform and version are
    // literal, so this line has to follow a change in either value sent.
    EXPECT_EQ(request.left(request.indexOf("\r\n")), "GET /api/update/check?platform=macos-x64&version=0.2.8 HTTP/1.1");
}

// The flag alone decides whether there is an offer; a missing version comes back as an empty
// string.
TEST(UpdateService, AnUpdateWithoutALatestVersionIsStillShown) {
    RawHttpServer server(RawHttpServer::answer(200, R"({"update_available":true})"));
    const auto update = test::await(UpdateService::check(server.base()));
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->latestVersion, "");
}

TEST(UpdateService, EveryOtherAnswerGivesNone) {
    // Two MiB of spaces go in just after the opening brace, where JSON permits whitespace. The
    // text remains a valid offer, so only its length can be the reason for refusal.
    const QByteArray padded = QByteArray(offer).insert(1, QByteArray(2 * 1024 * 1024, ' '));
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        bool declareLength;
    };
    // The 201, 404 and 500 rows carry the valid offer, so the status alone rules them out. 1e400
    // is beyond the range of a double and costs the whole answer, unlike 1e300 above.
    const Case cases[] = {
        {"update_available as text", 200, R"({"update_available":"true","latest_version":"0.3.0"})", true},
        {"update_available false", 200, R"({"update_available":false,"latest_version":"0.3.0"})", true},
        {"404", 404, offer, true},
        {"500", 500, offer, true},
        {"201", 201, offer, true},
        {"not an object", 200, "[1,2]", true},
        {"not json", 200, "<html>", true},
        {"not utf-8", 200, QByteArray(R"({"update_available":true,"notes":")") + "\xff\xfe" + "\"}", true},
        {"size not finite", 200, R"({"update_available":true,"size":1e400})", true},
        {"huge body, declared", 200, padded, true},
        {"huge body, undeclared", 200, padded, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.declareLength ? RawHttpServer::answer(c.status, c.body) : undeclared(c.status, c.body));
        EXPECT_FALSE(test::await(UpdateService::check(server.base())).has_value());
    }
}

TEST(UpdateService, ASilentOrLateServerGivesNoneAtTheLimit) {
    {
        RawHttpServer silent;  // holds the connection without a word
        EXPECT_FALSE(test::await(UpdateService::check(silent.base(), 300ms)).has_value());
    }
    // The answer is due at 600 ms but the limit is 200 ms. The server has to outlive the wait
    // below for the answer to be sent at all.
    RawHttpServer late(RawHttpServer::answer(200, offer), 600ms);
    EXPECT_FALSE(test::await(UpdateService::check(late.base(), 200ms)).has_value());
    // The late answer arrives and is thrown away without harm.
    test::spin(800ms);
    // The request did arrive, so the empty result came from the limit and not from a failed
    // connection, and the check did not try again.
    EXPECT_EQ(late.requests.size(), 1);
}

TEST(UpdateService, AnUnusableAddressGivesNone) {
    // Listening on port 0 takes a free port from the system; closing it again leaves an address
    // where nothing answers.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() returns 0.
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    for (const QString& address : {base, QStringLiteral("file:///etc"), QStringLiteral("not a url"), QString()}) {
        SCOPED_TRACE(address.toStdString());
        EXPECT_FALSE(test::await(UpdateService::check(address)).has_value());
    }
}
