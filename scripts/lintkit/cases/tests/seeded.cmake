# A test's fixture made with ffmpeg's generators, from a seed it names and from none.
add_custom_command(OUTPUT noise.wav COMMAND ffmpeg -v error -f lavfi -i anoisesrc=d=1 noise.wav VERBATIM)  # finds: seeded
add_custom_command(OUTPUT pink.wav
                   COMMAND ffmpeg -f lavfi -i "anoisesrc=c=pink:d=${seconds}" pink.wav  # finds: seeded
                   VERBATIM)
add_custom_command(OUTPUT seeded.wav COMMAND ffmpeg -f lavfi -i "anoisesrc=d=1:seed=3" seeded.wav VERBATIM)
add_custom_command(OUTPUT tone.wav COMMAND ffmpeg -f lavfi -i sine=f=440:d=1 tone.wav VERBATIM)
