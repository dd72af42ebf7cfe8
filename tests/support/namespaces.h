#pragma once
// Tests that need root and private namespaces (mount, network): a tmpfs or a bind
// mount of their own, an end-to-end run cut off from the network. Where the machine
// cannot give them (no root; a chroot whose "/" is no mount point) such a test is
// skipped with the reason. Where they must run (QM_REQUIRE_NAMESPACES=1, which
// scripts/test.sh sets in CI) the same reason fails the test instead.
//
//     void SetUp() override { QM_SKIP_WITHOUT_NAMESPACES(private_namespace_problem()); }
//     ...
//     QM_SKIP_WITHOUT_NAMESPACES(mount_tmpfs(dir));
//
// The argument is a string: empty when all is well, else why the test cannot run.
// Like GTEST_SKIP, the macro returns from the function it is used in (a test body,
// SetUp, or a void helper, whose caller then checks IsSkipped()/HasFatalFailure()).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qm::test {

inline bool namespaces_required()
{
    const char* value = std::getenv("QM_REQUIRE_NAMESPACES");
    return value && std::string_view(value) == "1";
}

} // namespace qm::test

#define QM_SKIP_WITHOUT_NAMESPACES(problem)                                                          \
    switch (0)                                                                                     \
    case 0:                                                                                        \
    default:                                                                                       \
        if (const std::string qm_namespace_problem = (problem); qm_namespace_problem.empty()) {  \
        } else if (::qm::test::namespaces_required())                                              \
            GTEST_FAIL() << qm_namespace_problem << " (QM_REQUIRE_NAMESPACES=1: this test must run here)"; \
        else                                                                                       \
            GTEST_SKIP() << qm_namespace_problem
