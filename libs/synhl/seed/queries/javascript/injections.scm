; JavaScript injections come from the shared base.
; inherits: ecma
