# Read by ctest after the discovered tests. ctest starts the costliest
# tests first, and knows nothing of their times on a fresh clone (CI), so
# without this the tests that wait out a deadline start in file order, and
# the last of them holds the suite's end while the other slots idle. Each
# figure is the test's time in seconds, measured; an earlier run's own
# timings replace these.
set(kst_test_costs
  BrokerReplyFaultTest.NameServerThatNeverAnswers 15
  ProbeTest.SilentRelayIsNotReadyAfterTwelveSeconds 12
  HostileRelayTest.KeyUpdateFloodWhileTheBrokerReadsNothing 5
  RelayFaultTest.OneMessageOf256MiBIsStreamedIntact 4.5
  HostileTlsTest.KeyUpdateAnswersStayBoundedWhenThePeerStopsReading 3.3
  RelayFaultTest.StalledTunnelStaysOpenAndCarriesOn 3.2
  TlsRelayFaultTest.PingFloodNeitherStarvesTheRelayNorGrowsMemory 3
  RelayFaultTest.LocalClientThatStopsReadingOrLeaves 2.7
  RelayFaultTest.BrowserModeSequenceAndBursts 2.6
  OpenTest.StdioCarries100MiBEachWay 2.3
  TlsOpenTest.StdioCarries100MiBEachWayOverWss 2.2
  TlsFrontOpenTest.StdioCarries100MiBEachWay 1.9)
while(kst_test_costs)
  list(POP_FRONT kst_test_costs name cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endwhile()
