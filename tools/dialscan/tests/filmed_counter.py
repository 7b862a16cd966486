"""A running stopwatch counter as a camera films a phone or a clock: digits in a plain monospace
font on a panel, 1280x720, some grain and a slight blur. ffmpeg draws it; dialscan's tests and
its benchmark use it."""
import math

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
# (digits, panel, surround)
LIGHT_ON_DARK = ("0xe6e6e6", "0x121212", "0x383838")
DARK_ON_LIGHT = ("0x1c1c1c", "0xeeeeee", "0x9a9a9a")


def source(style, fps, seconds):
    """The lavfi source the counter is drawn on: the surround's colour at 1280x720."""
    return f"color={style[2]}:s=1280x720:r={fps}:d={seconds}"


def filters(start, style, hours=True, grain=14):
    """The filter chain that draws the counter, showing `start` + t seconds at stream time t
    (HH:MM:SS.cc with `hours`, else MM:SS.cc), then adds grain (of strength `grain`, ffmpeg's
    noise filter) and blur."""
    o = start
    counter = (f"%{{eif\\:mod(trunc((t+{o})/60),60)\\:d\\:2}}\\:%{{eif\\:mod(trunc(t+{o}),60)\\:d\\:2}}."
               f"%{{eif\\:mod(trunc((t+{o})*100),100)\\:d\\:2}}")
    if hours:
        counter = f"%{{eif\\:trunc((t+{o})/3600)\\:d\\:2}}\\:" + counter
    digits, panel, _ = style
    return (f"drawtext=fontfile={FONT}:fontsize=96:fontcolor={digits}:box=1:boxcolor={panel}:boxborderw=48:"
            f"x=(w-tw)/2:y=(h-th)/2:text='{counter}',noise=alls={grain}:allf=t,gblur=sigma=1")


def text(seconds, hours=True):
    """The counter's text at `seconds`, cut down to the hundredth as a stopwatch shows it."""
    c = math.trunc(seconds * 100)
    mm_ss = f"{c // 6000 % 60:02d}:{c // 100 % 60:02d}.{c % 100:02d}"
    return f"{c // 360000:02d}:{mm_ss}" if hours else mm_ss
