# Reads the wizard's window through Tk's send for the end-to-end tests, and never changes
# the wizard's state. One request a line on stdin: "L script" runs here, "S script" in the
# wizard. One answer each on stdout: "<code> <byte count>\n<bytes>", code 0 or 1 (error).
wm withdraw .
tk appname corvalen-e2e-probe
fconfigure stdin -encoding utf-8 -translation lf
fconfigure stdout -encoding binary -translation lf
set app ""

proc wizard {script} { send -- $::app $script }

# The wizard's interpreter: the one other Tk application on this display.
proc find_app {} {
  foreach name [winfo interps] {
    if {$name ne [tk appname]} {
      set ::app $name
      return $name
    }
  }
  error "no other Tk application on this display"
}

proc escape {text} { string map [list \\ \\\\ \n \\n \t \\t] $text }

set text_classes {Label Button TButton TCheckbutton TLabel Checkbutton Message}

# Every widget below $w, depth first in creation order, one line each:
# path class mapped rootx rooty width height text
proc widgets {{w .}} {
  set ::lines {}
  collect $w
  join $::lines \n
}

proc collect {w} {
  foreach child [wizard [list winfo children $w]] {
    # Widget paths are plain words, so they can stand in a script as they are.
    lassign [wizard "list \[winfo class $child\] \[winfo ismapped $child\] \[winfo rootx $child\]\
        \[winfo rooty $child\] \[winfo width $child\] \[winfo height $child\]"] cls mapped x y width height
    set text ""
    if {$cls in $::text_classes} { set text [wizard [list $child cget -text]] }
    lappend ::lines [join [list $child $cls $mapped $x $y $width $height [escape $text]] \t]
    collect $child
  }
}

proc answer {code text} {
  set bytes [encoding convertto utf-8 $text]
  puts -nonewline stdout "$code [string length $bytes]\n"
  puts -nonewline stdout $bytes
  flush stdout
}

while {[gets stdin line] >= 0} {
  set script [string range $line 2 end]
  if {[string index $line 0] eq "S"} {
    set code [catch {wizard $script} result]
  } else {
    set code [catch {uplevel #0 $script} result]
  }
  answer [expr {$code == 1}] $result
}
exit
