// The exception tree as a host sees it: thrown inside another shared library, caught by base
// type; what() texts; CheckFfmpegResult's log line and code.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "Thrower.h"
#include "base/containers/Optional.h"
#include "base/except/Exception.h"
#include "base/memory/ChkSharedPtr.h"
#include "support/LogCapture.h"
#include "video/VideoException.h"
#include "video/Writers.h"
#include "video/ffmpeg/FfmpegError.h"

namespace {

using vff::test::ThrownKind;

template <typename Caught>
bool CaughtAs(ThrownKind kind) {
    try {
        vff::test::ThrowFromLibrary(kind);
    } catch (Caught const&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

struct CatchCase {
    char const* name;
    ThrownKind kind;
    bool asBaseException;  // base::except::Exception_t
    bool asVideo;          // video::VideoException_t
    bool asExport;         // video::VideoExportException_t
    bool asFfmpeg;         // video::ffmpeg::FfmpegErrorException_t
    bool asLogicError;     // std::logic_error
};

class ExceptionTreeTest : public testing::TestWithParam<CatchCase> {};

TEST_P(ExceptionTreeTest, CaughtByItsBasesAcrossLibraries) {
    CatchCase const& c = GetParam();
    vff::test::LogCapture log;  // CheckFfmpegResult logs; keep stderr quiet
    EXPECT_TRUE(CaughtAs<std::exception>(c.kind));
    EXPECT_EQ(CaughtAs<base::except::ExceptionBase_t>(c.kind), c.asBaseException);
    EXPECT_EQ(CaughtAs<base::except::Exception_t>(c.kind), c.asBaseException);
    EXPECT_EQ(CaughtAs<video::VideoException_t>(c.kind), c.asVideo);
    EXPECT_EQ(CaughtAs<video::VideoExportException_t>(c.kind), c.asExport);
    EXPECT_EQ(CaughtAs<video::ffmpeg::FfmpegErrorException_t>(c.kind), c.asFfmpeg);
    EXPECT_EQ(CaughtAs<std::logic_error>(c.kind), c.asLogicError);
}

using Writer = video::StreamWriterStrategyIntf_t;
using DataWriter = video::EncodedDataStreamWriterStrategyIntf_t;

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExceptionTreeTest,
    testing::Values(
        CatchCase{"Video", ThrownKind::Video, true, true, false, false, false},
        CatchCase{"VideoExport", ThrownKind::VideoExport, true, true, true, false, false},
        CatchCase{"FfmpegError", ThrownKind::FfmpegError, true, true, false, true, false},
        CatchCase{"StreamWriterFinished", ThrownKind::StreamWriterFinished, true, false, false, false, false},
        CatchCase{"EncodedDataFinished", ThrownKind::EncodedDataFinished, true, false, false, false, false},
        CatchCase{"NullPacket", ThrownKind::NullPacket, true, false, false, false, false},
        CatchCase{"SpsPpsNotFound", ThrownKind::SpsPpsNotFound, true, false, false, false, false},
        CatchCase{"EmptyChkSharedPtr", ThrownKind::EmptyChkSharedPtr, true, false, false, false, false},
        CatchCase{"DisengagedOptional", ThrownKind::DisengagedOptional, false, false, false, false, true}),
    [](testing::TestParamInfo<CatchCase> const& info) { return std::string(info.param.name); });

// The writer exceptions are told apart by type, not by text.
TEST(ExceptionTreeTest, NestedWriterExceptionsAreDistinctTypes) {
    EXPECT_FALSE(CaughtAs<Writer::FinishedWritingException_t>(ThrownKind::EncodedDataFinished));
    EXPECT_FALSE(CaughtAs<DataWriter::FinishedWritingException_t>(ThrownKind::StreamWriterFinished));
    EXPECT_FALSE(CaughtAs<DataWriter::NullPacketException_t>(ThrownKind::SpsPpsNotFound));
    EXPECT_TRUE(CaughtAs<DataWriter::SpsPpsNotFoundPacketException_t>(ThrownKind::SpsPpsNotFound));
}

TEST(ExceptionTextTest, WhatIsMessageFileAndLine) {
    EXPECT_STREQ(video::VideoException_t("impl/Decoder.cpp", 42, "no decoder").what(),
                 "no decoder (impl/Decoder.cpp:42)");
    EXPECT_STREQ(video::VideoExportException_t("Writer.cpp", 65535, "no sink").what(),
                 "no sink (Writer.cpp:65535)");
    // The wide form carries its text as UTF-8.
    base::except::Exception_t wide("a.cpp", 7, std::wstring(L"Gr\u00fc\u00dfe"), "extra", true);
    EXPECT_STREQ(wide.what(),
                 "Gr\xC3\xBC\xC3\x9F"
                 "e (a.cpp:7)");
    EXPECT_EQ(wide.Extra(), "extra");
    EXPECT_TRUE(wide.Flag());
    // Default-constructed (the writer exceptions): no file, line or message.
    EXPECT_STREQ(Writer::FinishedWritingException_t().what(), "");
    EXPECT_EQ(DataWriter::NullPacketException_t().Line(), 0);
}

TEST(ExceptionTextTest, ThrowSitesRecordTheirFile) {
    try {
        vff::test::ThrowFromLibrary(ThrownKind::Video);
        FAIL() << "nothing thrown";
    } catch (video::VideoException_t const& e) {
        EXPECT_EQ(e.Message(), "video failure");
        EXPECT_NE(e.File().find("Thrower.cpp"), std::string::npos) << e.File();
        EXPECT_GT(e.Line(), 0);
    }
    // chk_shared_ptr throws from its header, with that header's file and line.
    try {
        vff::test::ThrowFromLibrary(ThrownKind::EmptyChkSharedPtr);
        FAIL() << "nothing thrown";
    } catch (base::memory::bad_chk_shared_ptr const& e) {
        EXPECT_NE(std::string(e.what()).find("ChkSharedPtr.h:"), std::string::npos) << e.what();
    }
}

struct CheckCase {
    std::int32_t code;
    char const* hex;  // the code field of the log line; nullptr: nothing logged or thrown
};

class CheckFfmpegResultTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckFfmpegResultTest, LogsOnceAndThrowsTheCode) {
    CheckCase const& c = GetParam();
    vff::test::LogCapture log;
    if (!c.hex) {
        EXPECT_NO_THROW(video::ffmpeg::CheckFfmpegResult(c.code, "Caller.cpp", 42));
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        return;
    }
    try {
        video::ffmpeg::CheckFfmpegResult(c.code, "Caller.cpp", 42);
        FAIL() << "nothing thrown";
    } catch (video::ffmpeg::FfmpegErrorException_t const& e) {
        std::string description = video::ffmpeg::FfmpegErrorText(c.code);
        EXPECT_FALSE(description.empty());
        EXPECT_EQ(e.Code(), c.code);
        EXPECT_EQ(e.Message(), description);
        // A copy keeps the texts and the code.
        video::ffmpeg::FfmpegErrorException_t copy = e;
        EXPECT_EQ(copy.Code(), c.code);
        EXPECT_STREQ(copy.what(), e.what());
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << log.Dump();
        EXPECT_EQ(lines[0].level, base::system::LogLevel::Error);
        EXPECT_EQ(lines[0].text,
                  "Caller.cpp line 42: Code " + std::string(c.hex) + " \"" + description + "\"");
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, CheckFfmpegResultTest,
                         testing::Values(CheckCase{0, nullptr}, CheckCase{5, nullptr},
                                         CheckCase{AVERROR(EINVAL), "0xffffffea"},
                                         CheckCase{AVERROR_EOF, "0xdfb9b0bb"},
                                         CheckCase{AVERROR_DECODER_NOT_FOUND, "0xbcbabb08"},
                                         // A code FFmpeg does not know still gets a description.
                                         CheckCase{-123456, "0xfffe1dc0"}));

}  // namespace
