Dear Mr. Jory Halvern,

  I, [Randy] O"Mercer, have read the information supplied and agree
with it in it's entirety...  If for some reason, I do not
comply with all rules and regulations, I understand that my
feed may be cut off and I will be dropped from the nodelist
with out any further notice...


First Name  [[Randy]]
Last Name  [O"Mercer]
Alias  ["Sound Man"]
BBs Name  [The [Mixing] Board]
BBs Number  [416 555-0192]
Hours Of Operation  [24 Hours]
Modem Make/Model  [USRobotics Courier HST Dual Standard]
Modem Baud Rate  [14400]
Modem Flags  [1345]
Other Conditions  []Mail Only[ , "no" crash]
BBs Software  [Renegade 04-05]
Front End Mailer  [FrontDoor 2.02]
Mail Tosser/Packer  [GEcho 1.00]
City State Province Country  [Toronto, Ontario, Canada]
Willing To Become A Host/Hub  [Yes]
Mailing Address  [1234 Queen Street West]
City  [Toronto]
State  [Ontario]
Zip-Code  [M5V 2A1]
D.O.B.  [04/17/61]
Voice Number  [416 555-0143]
Agreed Upon Rules  [Y]
