// `varno keycloak add-user` as users meet it: what kcadm.sh prints in the pod reaches the
// terminal directly, before the program's own single line.
#include <gtest/gtest.h>

#include "support/binary.hpp"
#include "support/fake_kubectl.hpp"

namespace varno {
namespace {

// The fake kubectl is scripted to print one line on each stream for its first call, and the test
// then checks which stream of the program each line ends up on.
TEST(KeycloakAddUserE2E, ChildOutputPassesThroughBeforeTheProgramsLine) {
  testing::FakeKubectl kubectl;
  kubectl.script(1, "Logging into http://localhost:8080 as user keycloak of realm master\n",
                 "Created new user with id 'abc'\n");
  auto r = testing::runVarno({"keycloak", "add-user", "--email", "jane@example.com"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The whole text is compared, so the child's line must already be out before the program writes
  // its own; swapped lines fail as well as missing ones.
  EXPECT_EQ(r.out,
            "Logging into http://localhost:8080 as user keycloak of realm master\n"
            "user jane@example.com created in realm kube\n");
  EXPECT_EQ(r.err, "Created new user with id 'abc'\n");
  // The child gets an empty input, so it cannot read from or wait on the caller's stdin.
  EXPECT_EQ(kubectl.stdinOf(1), "/dev/null");
}

TEST(KeycloakAddUserE2E, FailureInThePodAfterItsMessages) {
  testing::FakeKubectl kubectl;
  // The last argument is the exit code of the scripted call, which comes back as "exit status 1"
  // in the messages below.
  kubectl.script(1, "", "Invalid user credentials [invalid_grant]\n", 1);
  auto r = testing::runVarno({"keycloak", "add-user", "--email", "jane@example.com"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("Invalid user credentials [invalid_grant]\n"
                        "Error: kubectl exec failed: exit status 1\n"))
      << r.err;
  // The message appears twice: after "Error: " and once more bare at the end. The leading newline
  // in the pattern makes the bare one a line of its own, since the tail of the "Error: " line
  // would not match.
  EXPECT_TRUE(r.err.ends_with("\nkubectl exec failed: exit status 1\n")) << r.err;
}

}  // namespace
}  // namespace varno
