Dear Mr. Jory Halvern,

  I,  , have read the information supplied and agree
with it in it's entirety...  If for some reason, I do not
comply with all rules and regulations, I understand that my
feed may be cut off and I will be dropped from the nodelist
with out any further notice...


First Name  []
Last Name  []
Alias  []
BBs Name  []
BBs Number  []
Hours Of Operation  []
Modem Make/Model  []
Modem Baud Rate  []
Modem Flags  []
Other Conditions  []
BBs Software  []
Front End Mailer  []
Mail Tosser/Packer  []
City State Province Country  []
Willing To Become A Host/Hub  []
Mailing Address  []
City  []
State  []
Zip-Code  []
D.O.B.  []
Voice Number  []
Agreed Upon Rules  [Y]
