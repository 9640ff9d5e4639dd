# The default skin, kept minimal until the skin art arrives: one window picture.
[Version]
SkinVersion=1

[BITMAP]
MAIN	0	0	64	32	1

[LAYOUT_L]
MAIN	MAINWINDOW	0	0	64	32	MAIN
