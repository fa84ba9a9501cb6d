"""A first look at velstrand: import the module and see what it offers."""

import velstrand

print("velstrand module loaded; exports:", ", ".join(velstrand.__all__))
