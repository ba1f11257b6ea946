# One entrypoint per built-in function, each calling it with the arguments
# the caller puts in input.args; a missing argument leaves the result
# undefined (an empty result set).
# Functions: time.add_date, time.clock, time.date, time.diff, time.format, time.now_ns,
# time.parse_ns, time.parse_rfc3339_ns, time.weekday.
#
# input: {"args": [argument, ...]}
package builtins.time

add_date := time.add_date(input.args[0], input.args[1], input.args[2], input.args[3])

clock := time.clock(input.args[0])

date := time.date(input.args[0])

diff := time.diff(input.args[0], input.args[1])

format := time.format(input.args[0])

now_ns := time.now_ns()

parse_ns := time.parse_ns(input.args[0], input.args[1])

parse_rfc3339_ns := time.parse_rfc3339_ns(input.args[0])

weekday := time.weekday(input.args[0])

# Two reads of the clock in one evaluation see the same instant.
now_ns_twice := [time.now_ns(), time.now_ns()]
