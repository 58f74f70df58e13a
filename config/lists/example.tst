// Test list for the example chamber: set each value, read it back and check it.
// "=" rows set, "?" rows read, "!" rows check the reply of the row above (value, tolerance).
# CONST SETPOINT = 25.0
= TEMP 25.0
! TEMP "OK"
? TEMP
! TEMP 25.0 0.5
= HUMIDITY 50
? HUMIDITY
! HUMIDITY 50 2
= RAMP 1.5
? RAMP
! RAMP 1.5 0.1
