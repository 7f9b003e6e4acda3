# Read by CTest after the discovered cases: the longest cases start first in
# a tree that has no timings of its own yet (CTest starts the tests of the
# highest COST first; afterwards it goes by the times it measured). A long
# case started last is a whole run's tail.
set_tests_properties(ondrel.Listen.HeldButtonRepeatedPressAndEveryFrame PROPERTIES COST 8)
set_tests_properties(ondrel.Send.EachFormSendsItsCode PROPERTIES COST 12)
