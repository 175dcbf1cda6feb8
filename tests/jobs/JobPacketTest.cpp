/*
 * These tests check how JobPacket turns TTJobInfo records into an XML data packet and reads them
 * back, and NubiError is the failure they expect. Encode and Write produce a packet with a
 * METADATA/FIELDS header followed by one ROW element per job. Parse and Read return a generic
 * table of columns and string rows. ReadRecords streams typed records to a callback, with
 * per-column bitmasks for present and malformed values. Damaged input either throws or, when a
 * Damage pointer is passed, is reported while the complete rows before it are still delivered.
 */
#include "jobs/JobPacket.h"

#include <QFile>

#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "base/NubiError.h"
#include "support/TestSupport.h"

using testsupport::TempFolders;

namespace {

// Fills all fourteen columns with edge values: a negative status, backslashes in the path, a
// nonzero millisecond, a leap day, DateTime::Unknown() for the upload time, and a message holding
// every character the writer must escape.
TTJobInfo Sample() {
    TTJobInfo j;
    j.ID = QStringLiteral("3113050912301A");
    j.Status = -15;
    j.LocalFile = QStringLiteral("C:\\Data\\Job\\PrintFile\\3113050912301A.bin");
    j.CreateTime = DateTime::Encode(2024, 1, 31, 13, 5, 9, 123);
    j.Title = QStringLiteral("云任务 3113050912301A");
    j.Size = 123456;
    j.SrcLocalPort = 9102;
    j.PrinterSN = QStringLiteral("ABCDEF1234");
    j.PrinterNetType = 1;
    j.UploadTime = DateTime::Unknown();
    j.print_time = DateTime::Encode(2024, 2, 29, 0, 0, 0, 7);
    j.result_code = 10001;
    j.result_msg = QStringLiteral("a&b\"c<d>e'f\r\ng\th\\i");
    j.order_status = -1;
    return j;
}

} // namespace

TEST(JobPacketTest, WritesTheDataPacketLayout) {
    // Encode returns UTF-8 bytes, so the text is decoded before it is matched against QString
    // literals.
    const QString text = QString::fromUtf8(JobPacket::Encode({Sample()}));
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" "
                                       "standalone=\"yes\"?>\n<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
                                       "<FIELD attrname=\"ID\" fieldtype=\"string\" WIDTH=\"128\"/><FIELD "
                                       "attrname=\"Status\" fieldtype=\"i4\"/>"
                                       "<FIELD attrname=\"LocalFile\" fieldtype=\"string\" WIDTH=\"1024\"/>"
                                       "<FIELD attrname=\"CreateTime\" fieldtype=\"dateTime\"/>")))
        << text.toStdString();
    // The FIELDS list ends with order_status and is followed by an empty PARAMS and the first ROW,
    // so ID and Status lead each row in declaration order.
    EXPECT_TRUE(
        text.contains(QStringLiteral("<FIELD attrname=\"order_status\" fieldtype=\"i4\"/></FIELDS><PARAMS/>"
                                     "</METADATA><ROWDATA><ROW ID=\"3113050912301A\" Status=\"-15\"")));
    // Backslashes are written as the numeric reference &#092; rather than left literal.
    EXPECT_TRUE(text.contains(
        QStringLiteral("LocalFile=\"C:&#092;Data&#092;Job&#092;PrintFile&#092;3113050912301A.bin\"")));
    // Dates are yyyymmdd, then T, then hh:nn:ss with three millisecond digits appended without a
    // separator; print_time's 7 ms becomes "007".
    EXPECT_TRUE(text.contains(QStringLiteral("CreateTime=\"20240131T13:05:09123\"")));
    // DateTime::Unknown() is not skipped but written as an ordinary date.
    EXPECT_TRUE(text.contains(QStringLiteral("UploadTime=\"19991231T23:59:59000\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("print_time=\"20240229T00:00:00007\"")));
    // Besides the five XML entities, CR, LF and tab become three-digit numeric references, so the
    // message stays on one line.
    EXPECT_TRUE(text.contains(
        QStringLiteral("result_msg=\"a&amp;b&quot;c&lt;d&gt;e&apos;f&#013;&#010;g&#009;h&#092;i\"")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("/></ROWDATA></DATAPACKET>")));
}

TEST(JobPacketTest, RoundTripKeepsValuesAndCutsWidths) {
    TempFolders folders;
    TTJobInfo j = Sample();
    TTJobInfo empty;
    empty.ID = QStringLiteral("E");
    TTJobInfo wide = Sample();
    wide.ID = QStringLiteral("W");
    wide.PrinterSN = QStringLiteral("0123456789012345678901234");
    wide.result_msg = QString(300, QLatin1Char('m'));
    // A surrogate pair straddling the width is dropped whole.
    wide.Title = QString(63, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("yy");

    const QString path = folders.DataDir() + QStringLiteral("/Job/JobList.xml");
    JobPacket::Write(path, {j, empty, wide});
    const JobPacket::Table table = JobPacket::Read(path);
    // There are 14 columns, one for each TTJobInfo field set in Sample.
    ASSERT_EQ(table.rows.size(), 3u);
    EXPECT_EQ(table.columns.size(), 14);

    const auto& r = table.rows[0];
    EXPECT_EQ(r.value(QStringLiteral("LocalFile")), j.LocalFile);
    EXPECT_EQ(r.value(QStringLiteral("result_msg")), j.result_msg);
    EXPECT_EQ(r.value(QStringLiteral("Title")), j.Title);
    TDateTime dt = 0;
    ASSERT_TRUE(JobPacket::ParseDateTime(r.value(QStringLiteral("CreateTime")), dt));
    EXPECT_EQ(JobPacket::FormatDateTime(dt), QStringLiteral("20240131T13:05:09123"));
    // The tolerance is 0.5/86400000, which is half a millisecond if TDateTime counts days, so the
    // millisecond digit must survive the round trip.
    EXPECT_NEAR(dt, j.CreateTime, 0.5 / 86400000.0);

    // Empty texts are columns without a value.
    EXPECT_FALSE(table.rows[1].contains(QStringLiteral("Title")));
    // Only the ID was set on this row, yet Status is still present, because numeric columns are
    // written even when empty texts are not.
    EXPECT_TRUE(table.rows[1].contains(QStringLiteral("Status")));

    // The title comes back as only its 63 x's: the pair and the trailing "yy" are both gone, so no
    // half pair is kept.
    EXPECT_EQ(table.rows[2].value(QStringLiteral("Title")), QString(63, QLatin1Char('x')));
    // Widths count characters: the 25-character serial keeps its first 20, and the 300-character
    // message keeps 256.
    EXPECT_EQ(table.rows[2].value(QStringLiteral("PrinterSN")), QStringLiteral("01234567890123456789"));
    EXPECT_EQ(table.rows[2].value(QStringLiteral("result_msg")).size(), 256);
}

TEST(JobPacketTest, ReaderIgnoresParamsAndRowStateAndRejectsDamage) {
    // The header omits the encoding, has whitespace before the root, and carries PARAMS attributes
    // and a RowState attribute, all of which the parser must tolerate.
    const QByteArray foreign =
        "<?xml version=\"1.0\" standalone=\"yes\"?>  <DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
        "<FIELD attrname=\"ID\" fieldtype=\"string\" WIDTH=\"128\"/></FIELDS>"
        "<PARAMS CHANGE_LOG=\"1 0 4\" LCID=\"2052\"/></METADATA><ROWDATA>"
        "<ROW RowState=\"4\" ID=\"A&#092;B\"/></ROWDATA></DATAPACKET>";
    const JobPacket::Table t = JobPacket::Parse(foreign);
    ASSERT_EQ(t.rows.size(), 1u);
    // The numeric reference decodes back to a single backslash.
    EXPECT_EQ(t.rows[0].value(QStringLiteral("ID")), QStringLiteral("A\\B"));
    EXPECT_TRUE(t.HasColumn(QStringLiteral("ID")));
    EXPECT_FALSE(t.HasColumn(QStringLiteral("Status")));

    const QByteArray whole = JobPacket::Encode({Sample()});
    // Half of a valid packet and a document with a different root element both throw rather than
    // returning a partial table.
    EXPECT_THROW(JobPacket::Parse(whole.left(whole.size() / 2)), NubiError);
    EXPECT_THROW(JobPacket::Parse("<?xml version=\"1.0\"?><OTHER/>"), NubiError);
}

TEST(JobPacketTest, RecordsComeStraightFromTheFile) {
    TempFolders folders;
    TTJobInfo j = Sample();
    j.Title = QStringLiteral("云任务 ") + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("é");
    TTJobInfo empty;
    empty.ID = QStringLiteral("E");
    const QString path = folders.DataDir() + QStringLiteral("/Job/JobHistory.xml");
    JobPacket::Write(path, {j, empty});

    quint32 declared = 0;
    std::vector<JobPacket::Record> rows;
    JobPacket::ReadRecords(path, declared, [&](JobPacket::Record& r) { rows.push_back(r); });
    // The declared mask has one bit per FIELD in the header; all 14 columns give bits 0 through
    // 13, which is 0x3FFF.
    EXPECT_EQ(declared, 0x3FFFu);
    ASSERT_EQ(rows.size(), 2u);
    const TTJobInfo& r = rows[0].job;
    // The bad mask marks values that did not parse as their column's type, and present marks the
    // attributes found on the row.
    EXPECT_EQ(rows[0].bad, 0u);
    EXPECT_EQ(rows[0].present, 0x3FFFu);
    EXPECT_EQ(r.ID, j.ID);
    EXPECT_EQ(r.Status, j.Status);
    EXPECT_EQ(r.LocalFile, j.LocalFile);
    EXPECT_EQ(r.Title, j.Title);
    EXPECT_EQ(r.Size, j.Size);
    EXPECT_EQ(r.SrcLocalPort, j.SrcLocalPort);
    EXPECT_EQ(r.PrinterSN, j.PrinterSN);
    EXPECT_EQ(r.PrinterNetType, j.PrinterNetType);
    EXPECT_EQ(r.result_code, j.result_code);
    EXPECT_EQ(r.result_msg, j.result_msg);
    EXPECT_EQ(r.order_status, j.order_status);
    for (auto [got, want] : {std::pair{r.CreateTime, j.CreateTime}, std::pair{r.UploadTime, j.UploadTime},
                             std::pair{r.print_time, j.print_time}})
        EXPECT_NEAR(got, want, 0.5 / 86400000.0);
    // Empty texts were not written and come back empty.
    EXPECT_FALSE(rows[1].present & JobPacket::ColumnBit(JobPacket::colTitle));
    EXPECT_TRUE(rows[1].job.Title.isEmpty());

    // Values not of their column's type are marked, other attributes ignored.
    testsupport::WriteText(
        path,
        QStringLiteral("<?xml version=\"1.0\"?><DATAPACKET><METADATA><FIELDS>"
                       "<FIELD attrname=\"ID\"/><FIELD attrname=\"Status\"/></FIELDS></METADATA><ROWDATA>"
                       "<ROW RowState=\"4\" ID=\"A\" Status=\"x1\" Size=\"99999999999\" "
                       "CreateTime=\"2024-01-31\" SrcLocalPort=\"+7\"/></ROWDATA></DATAPACKET>"));
    // Only ID and Status are declared here, yet the row's Size, CreateTime and SrcLocalPort are
    // still read and checked against their columns.
    rows.clear();
    JobPacket::ReadRecords(path, declared, [&](JobPacket::Record& r) { rows.push_back(r); });
    using JobPacket::ColumnBit;
    EXPECT_EQ(declared, ColumnBit(JobPacket::colID) | ColumnBit(JobPacket::colStatus));
    ASSERT_EQ(rows.size(), 1u);
    // "x1" is not an integer, 99999999999 does not fit the Size column, and a dashed date does not
    // match the pattern, so each sets its own bit while the row is still delivered.
    EXPECT_EQ(rows[0].bad, ColumnBit(JobPacket::colStatus) | ColumnBit(JobPacket::colSize) |
                               ColumnBit(JobPacket::colCreateTime));
    // A leading plus sign is accepted for integers.
    EXPECT_EQ(rows[0].job.SrcLocalPort, 7);
    // A missing file is an error, not an empty result.
    EXPECT_THROW(JobPacket::ReadRecords(folders.DataDir() + QStringLiteral("/none.xml"), declared,
                                        [](JobPacket::Record&) {}),
                 NubiError);
}

TEST(JobPacketTest, DatePattern) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"20240131T13:05:09123", true},  {"18991230T00:00:00000", true}, {"20240230T00:00:00000", false},
        {"20240131T13:05:60000", false}, {"2024-01-31 13:05:09", false}, {"", false},
    };
    for (const Case& c : cases) {
        TDateTime dt = 0;
        EXPECT_EQ(JobPacket::ParseDateTime(QString::fromLatin1(c.text), dt), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(JobPacket::FormatDateTime(dt), QString::fromLatin1(c.text));
        }
    }
}

// A damaged packet still gives every row that ended before the damage, never one cut short.
TEST(JobPacketTest, DamagedPacketGivesTheRowsBeforeTheDamage) {
    TempFolders folders;
    std::vector<TTJobInfo> jobs(5, Sample());
    for (size_t k = 0; k < jobs.size(); ++k)
        jobs[k].ID = QStringLiteral("ROW%1").arg(k);
    const QByteArray whole = JobPacket::Encode(jobs);
    // Each index is where a row starts, so row3+30 falls inside row 3's attributes and left(row4)
    // ends exactly after the complete row 3.
    const qsizetype row3 = whole.indexOf("<ROW ID=\"ROW3\"");
    const qsizetype row4 = whole.indexOf("<ROW ID=\"ROW4\"");
    struct Case {
        const char* name;
        QByteArray data;
        int rows, lost;
    } cases[] = {
        {"cut inside row 3", whole.left(row3 + 30), 3, 1},
        {"cut right after row 3", whole.left(row4), 4, 0},
        {"garbage inside row 3", whole.left(row3 + 30) + "\"\x01 junk" + whole.mid(row3 + 30), 3, 2},
        {"cut in the metadata", whole.left(200), 0, 0},
    };
    const QString path = folders.DataDir() + QStringLiteral("/JobList.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.data);
        f.close();
        QStringList ids;
        quint32 declared = 0;
        JobPacket::Damage damage;
        // Passing a Damage pointer makes ReadRecords report the damage instead of throwing.
        JobPacket::ReadRecords(
            path, declared, [&](JobPacket::Record& r) { ids << r.job.ID; }, &damage);
        EXPECT_FALSE(damage.reason.isEmpty());
        EXPECT_EQ(ids.size(), c.rows) << ids.join(QLatin1Char(' ')).toStdString();
        for (int k = 0; k < ids.size(); ++k)
            EXPECT_EQ(ids[k], QStringLiteral("ROW%1").arg(k));
        EXPECT_EQ(damage.lost, c.lost);
        // The same file read without a Damage pointer throws NubiError, even though some rows
        // could be recovered.
        EXPECT_THROW(JobPacket::ReadRecords(path, declared, [](JobPacket::Record&) {}), NubiError);
    }
}
