/*
 * Checks how a service description becomes DNS records and how those records are then used on the
 * wire. Nearly every test starts from one fixed receiver: receiver_info() describes it,
 * receiver_records() builds its PTR, SRV, TXT and address records, and query() wraps questions in
 * a message to put to them. The tests then follow the records through answering, probing,
 * announcing, withdrawing, conflict detection and the contest between two probing hosts. They work
 * on values in memory, with no socket or clock, so they can run in any order.
 */
#include "receiver/mdns/service_records.hpp"

#include <gtest/gtest.h>

namespace vistrel::mdns {
namespace {

// Names are lists of labels without a closing empty one; the text form ends in a dot instead, as
// in "_vistrel._tcp.local.".
const DnsName TYPE = {"_vistrel", "_tcp", "local"};
// The whole instance name, spaces and hyphens included, is one label, so changing name[0] in a
// copied record renames the instance.
const DnsName INSTANCE = {"Tavrin - DESKTOP-7", "_vistrel", "_tcp", "local"};
const DnsName HOST = {"DESKTOP-7", "local"};

// Port and service type are left at their defaults, so the tests also pin those down. The order of
// addresses and properties matters, because the records have to keep it.
ServiceInfo receiver_info() {
    ServiceInfo info;
    info.instance_label = "Tavrin - DESKTOP-7";
    info.host_name = "DESKTOP-7.local.";
    info.addresses = {"192.168.137.1", "192.168.1.20"};
    info.properties = {{"v", "2"}, {"id", "0f3c"}, {"codec", "h264"}, {"quality", "auto"}};
    return info;
}

ServiceRecords receiver_records() { return make_service_records(receiver_info(), "Tavrin - DESKTOP-7"); }

// The id is non-zero on purpose: a multicast reply must carry 0 and a legacy unicast reply must
// echo 77, and with an id of 0 the two could not be told apart.
DnsMessage query(std::vector<Question> questions) {
    DnsMessage message;
    message.id = 77;
    message.questions = std::move(questions);
    return message;
}

// Keeps order and duplicates, so comparing the result also checks the sequence and the count: two
// addresses show up as TYPE_A twice.
std::vector<std::uint16_t> types_of(const std::vector<ResourceRecord>& records) {
    std::vector<std::uint16_t> types;
    for (const auto& record : records) types.push_back(record.type);
    return types;
}

TEST(ServiceRecords, HoldTheReceiverRecord) {
    const auto records = receiver_records();
    EXPECT_EQ(records.instance_text(), "Tavrin - DESKTOP-7._vistrel._tcp.local.");
    // std::get throws when the record holds another kind of data, which fails the test just as a
    // wrong value would.
    EXPECT_EQ(std::get<PtrData>(records.ptr.data).target, INSTANCE);
    EXPECT_EQ(records.ptr.name, TYPE);
    const auto& srv = std::get<SrvData>(records.srv.data);
    // receiver_info() sets no port, so this is the default of ServiceInfo. The probe contest below
    // relies on the same number.
    EXPECT_EQ(srv.port, 45880);
    EXPECT_EQ(srv.target, HOST);
    EXPECT_EQ(std::get<TxtData>(records.txt.data).strings,
              (std::vector<std::string>{"v=2", "id=0f3c", "codec=h264", "quality=auto"}));
    // Stops the test here if the count is wrong, as the next lines index both elements.
    ASSERT_EQ(records.addresses.size(), 2u);
    EXPECT_EQ(std::get<AData>(records.addresses[0].data).address, (std::array<std::uint8_t, 4>{192, 168, 137, 1}));
    EXPECT_EQ(std::get<AData>(records.addresses[1].data).address, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_TRUE(records.srv.cache_flush);
    EXPECT_TRUE(records.txt.cache_flush);
    EXPECT_FALSE(records.addresses[0].cache_flush);
    // The SRV record points at the host and takes the host lifetime; the PTR record takes the
    // other one.
    EXPECT_EQ(records.srv.ttl, HOST_RECORD_TTL);
    EXPECT_EQ(records.ptr.ttl, OTHER_RECORD_TTL);
}

// Labels are limited in bytes, not characters. A name that is too long must be cut between whole
// UTF-8 characters, with the attempt suffix still fitting behind it.
TEST(ServiceRecords, InstanceLabelsFitAndCountUp) {
    std::string han;
    for (int i = 0; i < 32; ++i) han += "投";  // a 32-character name of 96 bytes
    struct Case {
        std::string base;
        int attempt;
        std::string expected;
        std::size_t room = MAX_LABEL_BYTES;  // less behind a companion's prefix
    };
    // Each character of han takes 3 bytes. Attempt 1 keeps 21 of them, exactly 63 bytes. Attempt 2
    // reserves 4 bytes for " (2)", leaving 59, so 19 characters or 57 bytes stay. With 50 bytes of
    // room, 16 characters (48 bytes) fit, or 15 (45 bytes) in front of " (3)". In the "bcd" row
    // the cut at 59 bytes would leave a trailing space, which is dropped before the suffix adds
    // its own.
    const std::vector<Case> cases = {
        {"Tavrin - PC", 1, "Tavrin - PC"},
        {"Tavrin - PC", 2, "Tavrin - PC (2)"},
        {"Tavrin - PC", 12, "Tavrin - PC (12)"},
        {han, 1, han.substr(0, 63)},
        {han, 2, han.substr(0, 57) + " (2)"},                        // 19 characters + suffix = 61 bytes
        {std::string(58, 'a') + " bcd", 2, std::string(58, 'a') + " (2)"},  // no double space at the cut
        {han, 1, han.substr(0, 48), 50},                             // "AABBCCDDEEFF@" takes 13 bytes
        {han, 3, han.substr(0, 45) + " (3)", 50},
        {"Tavrin - PC", 2, "Tavrin - PC (2)", 200},                  // never beyond a whole label
    };
    for (const auto& c : cases) {
        const std::string label = instance_label(c.base, c.attempt, c.room);
        EXPECT_EQ(label, c.expected) << c.base << " #" << c.attempt;
        EXPECT_LE(label.size(), std::min(c.room, MAX_LABEL_BYTES));
    }
    // The suffix " (2)" alone needs 4 bytes, so with 3 there is no label to return and the call
    // throws.
    EXPECT_THROW(instance_label("Tavrin", 2, 3), MdnsError);
    ServiceInfo info = receiver_info();
    info.instance_label = han;
    info.host_name = han + ".local.";
    // The host name gets no numbering: its 96-byte label is cut to 63 bytes by the record builder
    // itself, while the instance label arrives already shortened to 61.
    const auto records = make_service_records(info, instance_label(han, 2));
    EXPECT_EQ(records.host[0], han.substr(0, 63));
    // Encoding the full announcement shows that the shortened labels are accepted by the codec
    // too.
    EXPECT_NO_THROW(encode_message(announcement(records)));
}

TEST(ServiceRecords, RefuseWhatCannotBeEncoded) {
    // Starts from a valid description each time and applies one change, so a refusal can only come
    // from that change.
    const auto with = [](auto change) {
        ServiceInfo info = receiver_info();
        change(info);
        return info;
    };
    // The limit of 255 bytes applies to the whole "key=value" entry: "id=" plus 253 characters
    // makes 256, one too many.
    const std::vector<std::pair<const char*, ServiceInfo>> cases = {
        {"IPv6 address", with([](auto& i) { i.addresses = {"fe80::1"}; })},
        {"not an address", with([](auto& i) { i.addresses = {"192.168.1"}; })},
        {"key with =", with([](auto& i) { i.properties = {{"a=b", "c"}}; })},
        {"empty key", with([](auto& i) { i.properties = {{"", "c"}}; })},
        {"non-ASCII key", with([](auto& i) { i.properties = {{"质量", "c"}}; })},
        {"entry over 255 bytes", with([](auto& i) { i.properties = {{"id", std::string(253, 'x')}}; })},
        {"invalid UTF-8 host", with([](auto& i) { i.host_name = "PC\xff.local."; })},
        {"empty host label", with([](auto& i) { i.host_name = "PC..local."; })},
        {"no host", with([](auto& i) { i.host_name = ""; })},
        {"too many addresses", with([](auto& i) { i.addresses.assign(600, "10.0.0.1"); })},
    };
    for (const auto& [what, info] : cases) EXPECT_THROW(make_service_records(info, "Tavrin"), MdnsError) << what;
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it. The label passed as an argument
    // is checked as well as the one in the description, which is valid here.
    EXPECT_THROW(make_service_records(receiver_info(), "Tavrin\xc3"), MdnsError);
    EXPECT_THROW(make_service_records(receiver_info(), ""), MdnsError);
    // The other side of the limit: "id=" plus 252 characters is exactly 255 bytes and must be
    // accepted.
    EXPECT_NO_THROW(make_service_records(with([](auto& i) { i.properties = {{"id", std::string(252, 'x')}}; }), "T"));
}

// An empty answers list means that no reply at all is expected; the additionals are then not
// looked at.
struct AnswerCase {
    const char* what;
    Question question;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additionals;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.what; }

class ServiceRecordsAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ServiceRecordsAnswer, AnswersWhatWasAsked) {
    const auto& c = GetParam();
    // The last argument says whether the query is a legacy unicast one; false here, so the
    // multicast rules apply.
    const auto reply = answer_query(receiver_records(), query({c.question}), false);
    // Nothing to say must come back as no value, not as a reply with empty sections.
    if (c.answers.empty()) {
        EXPECT_FALSE(reply.has_value());
        return;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(types_of(reply->message.answers), c.answers);
    EXPECT_EQ(types_of(reply->message.additionals), c.additionals);
    EXPECT_EQ(reply->message.flags, FLAG_RESPONSE | FLAG_AUTHORITATIVE);
    // query() asked with id 77, so this shows that a multicast reply does not echo it, just as it
    // leaves out the question.
    EXPECT_EQ(reply->message.id, 0);
    EXPECT_TRUE(reply->message.questions.empty());
    EXPECT_EQ(reply->route, Reply::Route::Multicast);
}

// The rows show which extras travel along: a PTR answer brings SRV, TXT and addresses, an SRV
// answer brings the addresses, and a TXT, address or enumeration answer brings nothing. Asking ANY
// for the instance yields both its records. The host has only IPv4 addresses, so an AAAA question
// gets no reply. Names match in any case, and a class other than IN is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRecordsAnswer,
    ::testing::Values(
        AnswerCase{"ServiceType", {TYPE, TYPE_PTR}, {TYPE_PTR}, {TYPE_SRV, TYPE_TXT, TYPE_A, TYPE_A}},
        AnswerCase{"ServiceTypeAnyCase", {{"_VISTREL", "_TCP", "Local"}, TYPE_PTR}, {TYPE_PTR}, {TYPE_SRV, TYPE_TXT, TYPE_A, TYPE_A}},
        AnswerCase{"ServiceEnumeration", {{"_services", "_dns-sd", "_udp", "local"}, TYPE_PTR}, {TYPE_PTR}, {}},
        AnswerCase{"InstanceSrv", {INSTANCE, TYPE_SRV}, {TYPE_SRV}, {TYPE_A, TYPE_A}},
        AnswerCase{"InstanceTxt", {INSTANCE, TYPE_TXT}, {TYPE_TXT}, {}},
        AnswerCase{"InstanceAny", {INSTANCE, TYPE_ANY}, {TYPE_SRV, TYPE_TXT}, {TYPE_A, TYPE_A}},
        AnswerCase{"HostA", {HOST, TYPE_A}, {TYPE_A, TYPE_A}, {}},
        AnswerCase{"HostAaaa", {HOST, TYPE_AAAA}, {}, {}},
        AnswerCase{"OtherType", {{"_other", "_tcp", "local"}, TYPE_PTR}, {}, {}},
        AnswerCase{"OtherClass", {TYPE, TYPE_PTR, 3}, {}, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ServiceRecords, AnswersKeepTheAddressOrder) {
    const auto reply = answer_query(receiver_records(), query({{HOST, TYPE_A}}), false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<AData>(reply->message.answers[0].data).address[3], 1);
    EXPECT_EQ(std::get<AData>(reply->message.answers[1].data).address[3], 20);
}

TEST(ServiceRecords, KnownAnswersAreSuppressedWhileFresh) {
    const auto records = receiver_records();
    auto asked = query({{TYPE, TYPE_PTR}});
    asked.answers.push_back(records.ptr);
    asked.answers.back().ttl = OTHER_RECORD_TTL / 2;
    // Exactly half the lifetime still counts as fresh. The PTR was the only answer, and additional
    // records alone do not make a reply.
    EXPECT_FALSE(answer_query(records, asked, false).has_value());

    asked.answers.back().ttl = OTHER_RECORD_TTL / 2 - 1;  // less than half left: answer again
    EXPECT_TRUE(answer_query(records, asked, false).has_value());

    // A known SRV drops out of the additional records only.
    auto srv_known = query({{TYPE, TYPE_PTR}});
    // The asker lists the SRV record at its full TTL. It was never a direct answer to the PTR
    // question, so the reply itself still goes out.
    srv_known.answers.push_back(records.srv);
    const auto reply = answer_query(records, srv_known, false);
    ASSERT_TRUE(reply);
    EXPECT_EQ(types_of(reply->message.additionals), (std::vector<std::uint16_t>{TYPE_TXT, TYPE_A, TYPE_A}));
}

TEST(ServiceRecords, LegacyUnicastReplyEchoesTheQueryWithShortTtls) {
    // The question also has its unicast bit set, so that the echo can be checked for having it
    // cleared.
    const auto reply = answer_query(receiver_records(), query({{INSTANCE, TYPE_ANY, CLASS_IN, true}}), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->route, Reply::Route::Unicast);
    EXPECT_FALSE(reply->may_delay);
    EXPECT_EQ(reply->message.id, 77);
    ASSERT_EQ(reply->message.questions.size(), 1u);
    EXPECT_EQ(reply->message.questions[0].name, INSTANCE);
    EXPECT_FALSE(reply->message.questions[0].unicast_response);
    // Pointers, because an initializer list cannot hold references and copying both sections would
    // be needless.
    for (const auto* section : {&reply->message.answers, &reply->message.additionals}) {
        for (const auto& record : *section) {
            EXPECT_LE(record.ttl, LEGACY_UNICAST_TTL);
            // SRV and TXT normally carry the flag, so it has to be removed for this kind of reply,
            // not merely left unset.
            EXPECT_FALSE(record.cache_flush);
        }
    }
}

TEST(ServiceRecords, RouteAndDelayFollowTheQuestion) {
    const auto records = receiver_records();
    // value() throws when there is no reply, so a question that goes unanswered fails the test
    // instead of yielding a default route.
    const auto route_of = [&](DnsMessage asked) { return answer_query(records, asked, false).value(); };

    EXPECT_EQ(route_of(query({{TYPE, TYPE_PTR, CLASS_IN, true}})).route, Reply::Route::Unicast);
    // One question asks for multicast: everybody may as well hear it.
    EXPECT_EQ(route_of(query({{TYPE, TYPE_PTR, CLASS_IN, true}, {HOST, TYPE_A}})).route, Reply::Route::Multicast);
    EXPECT_TRUE(route_of(query({{TYPE, TYPE_PTR}})).may_delay);  // shared records only
    // The SRV record belongs to this instance alone, so no other responder could answer at the
    // same moment and there is nothing to wait for.
    EXPECT_FALSE(route_of(query({{INSTANCE, TYPE_SRV}})).may_delay);

    // Another host probing our name: answered by multicast, at once.
    auto probe = probe_message(make_service_records(receiver_info(), "Tavrin - DESKTOP-7"));
    // The unicast bit decided the route for the plain query above. For a probe, which brings its
    // proposed records in the authority section, it must not.
    probe.questions[0].unicast_response = true;
    const auto defended = route_of(probe);
    EXPECT_EQ(defended.route, Reply::Route::Multicast);
    EXPECT_FALSE(defended.may_delay);
    EXPECT_EQ(types_of(defended.message.answers), (std::vector<std::uint16_t>{TYPE_SRV, TYPE_TXT}));

    // The same question as one answered above, now marked as a response: responders must not
    // answer each other's replies.
    DnsMessage response = query({{TYPE, TYPE_PTR}});
    response.flags = FLAG_RESPONSE;
    EXPECT_FALSE(answer_query(records, response, false).has_value());
}

TEST(ServiceRecords, ProbeAnnouncementAndGoodbyeCarryTheRecords) {
    const auto records = receiver_records();
    const auto probe = probe_message(records);
    ASSERT_EQ(probe.questions.size(), 1u);
    EXPECT_EQ(probe.questions[0].name, INSTANCE);
    EXPECT_EQ(probe.questions[0].type, TYPE_ANY);
    EXPECT_FALSE(probe.is_response());
    // The records being claimed travel as authorities, not answers: they are a proposal until the
    // name has been won, and contest_probe() reads them from there.
    EXPECT_EQ(types_of(probe.authorities), (std::vector<std::uint16_t>{TYPE_SRV, TYPE_TXT}));

    const auto hello = announcement(records);
    EXPECT_EQ(hello.flags, FLAG_RESPONSE | FLAG_AUTHORITATIVE);
    EXPECT_EQ(types_of(hello.answers), (std::vector<std::uint16_t>{TYPE_PTR, TYPE_SRV, TYPE_TXT, TYPE_A, TYPE_A}));
    const auto bye = goodbye(records);
    EXPECT_EQ(types_of(bye.answers), types_of(hello.answers));
    // A TTL of zero tells listeners to drop the record. The goodbye has to cover the same records
    // as the announcement, or some would linger in caches.
    for (const auto& record : bye.answers) EXPECT_EQ(record.ttl, 0u);
}

// A conflict needs three things together: the same name in any case, different data, and a TTL
// above zero. Each variant below changes one of these.
TEST(ServiceRecords, ConflictsAreOtherLiveDataUnderOurName) {
    const auto records = receiver_records();
    const auto response_with = [](ResourceRecord record) {
        DnsMessage message;
        message.flags = FLAG_RESPONSE;
        message.answers.push_back(std::move(record));
        return message;
    };
    auto other_port = records.srv;
    std::get<SrvData>(other_port.data).port = 1234;
    auto other_txt = records.txt;
    std::get<TxtData>(other_txt.data).strings = {"v=2"};
    // Built from other_port, so the data differs as well; it is a conflict only if the names are
    // compared without regard to case.
    auto shouted = other_port;
    shouted.name[0] = "TAVRIN - desktop-7";
    auto other_goodbye = other_port;
    // A record being withdrawn no longer claims the name, even though its data differs.
    other_goodbye.ttl = 0;
    // The host name inside the SRV data is a DNS name too, so a difference in case there does not
    // make the data different.
    auto ours_in_capitals = records.srv;
    std::get<SrvData>(ours_in_capitals.data).target = {"desktop-7", "LOCAL"};

    EXPECT_TRUE(conflicts_with(records, response_with(other_port)));
    EXPECT_TRUE(conflicts_with(records, response_with(other_txt)));
    EXPECT_TRUE(conflicts_with(records, response_with(shouted)));  // names match in any case
    EXPECT_FALSE(conflicts_with(records, response_with(other_goodbye)));
    EXPECT_FALSE(conflicts_with(records, response_with(records.srv)));
    EXPECT_FALSE(conflicts_with(records, response_with(ours_in_capitals)));
    // Multicast can loop back to its sender, so hearing our own announcement must not look like a
    // rival.
    EXPECT_FALSE(conflicts_with(records, announcement(records)));
    auto elsewhere = other_port;
    elsewhere.name[0] = "Tavrin - LAPTOP";
    EXPECT_FALSE(conflicts_with(records, response_with(elsewhere)));
}

TEST(ServiceRecords, SimultaneousProbesAreDecidedByTheLaterData) {
    const auto ours = receiver_records();
    const auto probe_with_port = [&](std::uint16_t port) {
        ServiceInfo info = receiver_info();
        info.port = port;
        return probe_message(make_service_records(info, "Tavrin - DESKTOP-7"));
    };
    EXPECT_EQ(contest_probe(ours, probe_message(ours)), ProbeContest::Identical);
    // Data is compared as bytes and the greater side wins. Port 45880 is B3 38, 45881 is B3 39 and
    // 45879 is B3 37, and everything else is equal, so the last port byte decides.
    EXPECT_EQ(contest_probe(ours, probe_with_port(45881)), ProbeContest::WeLose);
    EXPECT_EQ(contest_probe(ours, probe_with_port(45879)), ProbeContest::WeWin);

    auto more = probe_message(ours);  // our records plus one that sorts after them: the longer list is later
    // Type 47 sorts after TXT (16) and SRV (33), so the lists agree until ours runs out.
    more.authorities.push_back({INSTANCE, 47, CLASS_IN, true, 120, RawData{{0}}});
    EXPECT_EQ(contest_probe(ours, more), ProbeContest::WeLose);

    const auto other_name = probe_message(make_service_records(receiver_info(), "Tavrin - LAPTOP"));
    EXPECT_EQ(contest_probe(ours, other_name), ProbeContest::NotOurs);
    // A plain question for our name proposes no records, so there is nothing to contest.
    EXPECT_EQ(contest_probe(ours, query({{INSTANCE, TYPE_ANY}})), ProbeContest::NotOurs);
}

}  // namespace
}  // namespace vistrel::mdns
