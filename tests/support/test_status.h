#pragma once
// How a test program ends: CTest counts a program as skipped when it exits with
// k_skipped_exit_code, which it does when nothing failed and at least one test
// called GTEST_SKIP. Each skipped test is printed on a line of its own,
//
//     qm-test: skipped Suite.Name: the reason given to GTEST_SKIP
//
// which scripts/test.sh collects into its closing list. The common main
// (test_main.cpp) ends this way; a program with a main of its own ends with
// `return qm::test::exit_status(RUN_ALL_TESTS());`.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace qm::test {

// The SKIP_RETURN_CODE that qm_add_test gives CTest (cmake/QmTest.cmake).
inline constexpr int k_skipped_exit_code = QM_TEST_SKIPPED_EXIT_CODE;

// The skip reasons of one test, joined on one line.
inline std::string skip_reason(const testing::TestResult& result)
{
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (!part.skipped())
            continue;
        std::string message = part.message();
        for (char& c : message)
            if (c == '\n')
                c = ' ';
        reason += (reason.empty() ? "" : "; ") + message;
    }
    return reason.empty() ? "(no reason given)" : reason;
}

inline int exit_status(int run_all_tests_status)
{
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo& test = *suite.GetTestInfo(t);
            if (test.should_run() && test.result()->Skipped())
                std::cout << "qm-test: skipped " << suite.name() << "." << test.name() << ": "
                          << skip_reason(*test.result()) << "\n";
        }
    }
    std::cout.flush();
    if (run_all_tests_status == 0 && unit.skipped_test_count() > 0)
        return k_skipped_exit_code;
    return run_all_tests_status;
}

} // namespace qm::test
